// The `render` submodule: Camera3D, RenderScene, Renderer and VcrPipeline. A Renderer owns a
// GPU back end and is bound to the thread that created it; the other three are plain values.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "frame/byte_lists.hpp"
#include "frame/module_builder.hpp"
#include "frame/strings.hpp"
#include "gpu/render_backend.hpp"
#include "gpu/render_scene.hpp"
#include "registry.hpp"

namespace qx::bindings {
namespace {

using gpu::Camera3D;
using gpu::RenderScene;
using py::Class;
using py::InstanceOf;
using Triple = std::tuple<float, float, float>;

std::array<float, 3> array_of(const Triple& t) { return {std::get<0>(t), std::get<1>(t), std::get<2>(t)}; }

py::Ref float_triple(const std::array<float, 3>& v) {
    return py::own(Py_BuildValue("(ddd)", double(v[0]), double(v[1]), double(v[2])));
}

// ---- Camera3D ------------------------------------------------------------------------------

Camera3D make_camera(std::optional<Triple> position, std::optional<Triple> target, std::optional<Triple> up,
                     std::optional<float> fov_y_deg, std::optional<float> aspect, std::optional<float> near,
                     std::optional<float> far) {
    auto arr = [](const std::optional<Triple>& t) -> std::optional<std::array<float, 3>> {
        if (!t) return std::nullopt;
        return array_of(*t);
    };
    return gpu::make_camera(arr(position), arr(target), arr(up), fov_y_deg, aspect, near, far);
}
py::Ref camera_position(const Camera3D& c) { return float_triple(c.position); }
py::Ref camera_target(const Camera3D& c) { return float_triple(c.target); }
float camera_fov_y_deg(const Camera3D& c) { return c.fov_y_deg(); }
float camera_aspect(const Camera3D& c) { return c.aspect; }
std::string camera_repr(const Camera3D& c) { return gpu::repr(c); }

// ---- RenderScene ---------------------------------------------------------------------------

RenderScene make_scene() { return RenderScene{}; }
Camera3D scene_camera(const RenderScene& s) { return s.camera; }
// Assignment takes a Camera3D only; anything else is the usual conversion error, named after
// the attribute.
void set_scene_camera(RenderScene& s, py::Object value) {
    if (!Class<Camera3D>::is_instance(value.object)) {
        py::set_cannot_convert(value.object, "Camera3D");
        py::wrap_argument_type_error("camera");
        throw py::ErrorAlreadySet{};
    }
    s.camera = reinterpret_cast<py::Instance<Camera3D>*>(value.object)->value;
}
uint64_t scene_item_count(const RenderScene& s) { return s.items.size(); }
void scene_set_clear_colour(RenderScene& s, std::tuple<float, float, float, float> rgba) {
    s.clear = {std::get<0>(rgba), std::get<1>(rgba), std::get<2>(rgba), std::get<3>(rgba)};
}
void scene_add_cube_at(RenderScene& s, Triple translation, float scale, uint32_t mesh, uint32_t material) {
    s.add_cube_at(array_of(translation), scale, mesh, material);
}
void scene_clear_items(RenderScene& s) { s.items.clear(); }  // capacity kept for reuse
std::string scene_repr(const RenderScene& s) { return gpu::repr(s); }

// ---- Renderer ------------------------------------------------------------------------------

// The calling thread, as a number no other thread of the process ever gets. The system's
// thread id does not serve: a thread started after another has exited may be given its id,
// and would then pass for the creator of that thread's renderers.
uint64_t thread_token() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
    return token;
}

struct PyRenderer {
    std::unique_ptr<gpu::RenderBackend> backend;
    uint32_t width = 0, height = 0;
    uint64_t thread = 0;  // thread_token() of the creating thread
    bool rendering = false;  // a frame is being read back (a signal handler may run meanwhile)
};

constexpr const char* kSentToAnotherThread =
    "_core::render_bindings::PyRenderer is unsendable, but sent to another thread";
constexpr const char* kDroppedOnAnotherThread =
    "_core::render_bindings::PyRenderer is unsendable, but is being dropped on another thread";

PyRenderer make_renderer(uint32_t width, uint32_t height, std::optional<std::string> backend) {
    const std::string name = gpu::ascii_lower(backend.value_or("vesk"));
    if (name == "cpu" || name == "cpu-fallback")
        throw BackendFailure("Renderer::new: " + std::string(gpu::RenderError(gpu::RenderError::FeatureDisabled,
                                                                                "cpu-fallback").what()));
    if (name != "vesk") throw InvalidArgument("unknown backend " + name + "; expected one of vesk / cpu-fallback");
    PyRenderer r;
    try {
        r.backend = std::make_unique<gpu::RenderBackend>();
    } catch (const gpu::RenderError& e) {
        throw BackendFailure(std::string("Renderer::new: ") + e.what());
    }
    r.width = width;
    r.height = height;
    r.thread = thread_token();
    return r;
}

// Every use checks the thread before anything else happens.
void renderer_guard(const PyRenderer& r) {
    if (thread_token() != r.thread) throw InternalFailure(kSentToAnotherThread);
}

// Destroyed on a foreign thread: the back end may only be released by its own thread, so it
// is left alive, and the failure goes to the unraisable hook.
void renderer_finalize(PyRenderer& r, PyObject* self) {
    if (thread_token() == r.thread) return;
    (void)r.backend.release();
    PyErr_SetString(PyExc_RuntimeError, kDroppedOnAnotherThread);
    PyErr_WriteUnraisable(self);
}

py::Ref renderer_size(const PyRenderer& r) {
    return py::own(Py_BuildValue("(kk)", static_cast<unsigned long>(r.width), static_cast<unsigned long>(r.height)));
}

std::string renderer_repr(const PyRenderer& r) {
    return "Renderer(size=(" + std::to_string(r.width) + "x" + std::to_string(r.height) + "))";
}

py::Ref render_to_rgba(PyRenderer& r, InstanceOf<RenderScene> scene) {
    // The read-back asks for signals between rows, and a handler may call this renderer
    // again: a second frame would map and overwrite the buffer the first is reading from.
    if (r.rendering) throw BackendFailure("render_to_rgba: the renderer is already rendering a frame");
    r.rendering = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{r.rendering};
    const float clear[4] = {scene.value->clear[0], scene.value->clear[1], scene.value->clear[2], scene.value->clear[3]};
    // The list is made once the device has accepted the frame size, with its final length;
    // the values 0..255 are the interpreter's shared small ints.
    py::Ref list;
    Py_ssize_t next = 0;
    PyObject* const* ints = py::small_ints();
    // A row is at most a few hundred thousand items: asking once per row costs nothing.
    auto sink = [&](uint32_t, std::span<const std::byte> row) {
        check_interrupt();
        if (!list) list = py::own(PyList_New(Py_ssize_t(uint64_t(r.width) * r.height * 4)));
        PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
        for (std::byte b : row) items[next++] = Py_NewRef(ints[std::to_integer<unsigned>(b)]);
    };
    try {
        r.backend->render(clear, r.width, r.height, sink);
    } catch (const qx::Interrupted&) {
        if (list) py::keep_filled(list.get(), next);
        throw;
    } catch (const gpu::RenderError& e) {
        throw BackendFailure(std::string("render_to_rgba: ") + e.what());
    }
    if (!list) throw InternalFailure("render_to_rgba: the read-back produced no rows");
    return list;
}

// ---- VcrPipeline ---------------------------------------------------------------------------

struct VcrPipeline {
    int index = 2;
};

VcrPipeline make_vcr(std::optional<std::string> preset) { return {gpu::match_vcr_preset(preset.value_or("standard"))}; }
std::string vcr_name(const VcrPipeline& v) { return std::string(gpu::vcr_preset(v.index).name); }
uint32_t vcr_k_slots(const VcrPipeline& v) { return gpu::vcr_preset(v.index).k_slots; }
float vcr_res_scale(const VcrPipeline& v) { return gpu::vcr_preset(v.index).res_scale; }
bool vcr_temporal(const VcrPipeline& v) { return gpu::vcr_preset(v.index).temporal_reuse; }
std::string vcr_repr(const VcrPipeline& v) { return gpu::repr_vcr(v.index); }

}  // namespace

void register_render(py::ModuleBuilder& m) {
    m.add_submodule("render", [](py::ModuleBuilder& r) {
        Class<Camera3D>::define(
            "quorix_engine._core.render.Camera3D",
            "Camera3D(position=..., target=..., up=..., fov_y_deg=60.0, aspect=..., near=0.1, far=100.0)\n--\n\n"
            "A perspective camera: position, target and up vectors, a vertical field of view, aspect ratio and "
            "near and far planes. Immutable, with a constructor and repr.")
            .constructor<&make_camera>("Camera3D(position=..., target=..., up=..., fov_y_deg=..., aspect=..., "
                                       "near=..., far=...)")
            .readonly<&camera_position>("position", "The camera position (x, y, z).")
            .readonly<&camera_target>("target", "The point the camera looks at (x, y, z).")
            .readonly<&camera_fov_y_deg>("fov_y_deg", "The vertical field of view in degrees.")
            .readonly<&camera_aspect>("aspect", "The aspect ratio, width over height.")
            .repr<&camera_repr>();
        r.add_class(Class<Camera3D>::type_object());

        Class<RenderScene>::define("quorix_engine._core.render.RenderScene",
                                   "A render scene container: draw items, a clear colour and a camera.")
            .constructor<&make_scene>("RenderScene()")
            .property<&scene_camera, &set_scene_camera>("camera", "A copy of the scene's camera; assigning copies in.")
            .readonly<&scene_item_count>("item_count", "The number of draw items.")
            .method<&scene_set_clear_colour>("set_clear_colour($self, rgba)",
                                             "Sets the clear colour (r, g, b, a) in linear space; the GPU back end "
                                             "renders it through an sRGB target.")
            .method<&scene_add_cube_at>("add_cube_at($self, translation, scale, mesh, material)",
                                        "Appends one draw item to the scene, whose model matrix is a uniform scale "
                                        "followed by the translation tuple.")
            .method<&scene_clear_items>("clear_items($self)", "Removes all draw items: the next frame starts empty.")
            .repr<&scene_repr>();
        r.add_class(Class<RenderScene>::type_object());

        Class<PyRenderer>::define(
            "quorix_engine._core.render.Renderer",
            "Renderer(width, height, backend=\"vesk\")\n--\n\n"
            "The GPU renderer facade. The GPU back end needs a live GPU device: construction raises with the back "
            "end's initialisation error where no compatible adapter exists, and callers that need a software "
            "fallback use the software raster functions. Bound to the thread that created it.")
            .constructor<&make_renderer>("Renderer(width, height, backend=...)")
            .guard<&renderer_guard>()
            .finalizer<&renderer_finalize>()
            .readonly<&renderer_size>("size", "The frame size (width, height).")
            .method<&render_to_rgba>("render_to_rgba($self, scene)",
                                     "Renders one frame and returns the composited RGBA framebuffer as a list of "
                                     "ints, of length width * height * 4.")
            .repr<&renderer_repr>();
        r.add_class(Class<PyRenderer>::type_object());

        Class<VcrPipeline>::define(
            "quorix_engine._core.render.VcrPipeline",
            "VcrPipeline(preset=\"standard\")\n--\n\n"
            "A handle to a Virtual Camera Reservoir pipeline preset. The real dispatch objects need a live device, "
            "so the class only exposes the preset selection and its parameters, for calling code that constructs "
            "a Renderer and hands it a preset.")
            .constructor<&make_vcr>("VcrPipeline(preset=...)")
            .readonly<&vcr_name>("preset", "The preset name.")
            .readonly<&vcr_k_slots>("k_slots", "Reservoir slots per pixel.")
            .readonly<&vcr_res_scale>("res_scale", "Resolution scale of the reservoir pass.")
            .readonly<&vcr_temporal>("temporal_reuse", "Whether reservoirs are reused across frames.")
            .repr<&vcr_repr>();
        r.add_class(Class<VcrPipeline>::type_object());
    });
}

}  // namespace qx::bindings
