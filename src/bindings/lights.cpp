// The deferred_cluster submodule: Light records, cluster_lights and its LightClusterTable.
// The camera is duck-typed: each attribute that is missing or not a number leaves the
// default in place, and nothing about the camera or the resolution's contents ever raises.
#include <optional>
#include <string>
#include <tuple>

#include "common/float_text.hpp"
#include "frame/container_args.hpp"
#include "frame/errors.hpp"
#include "frame/module_builder.hpp"
#include "lights/clusters.hpp"
#include "registry.hpp"

namespace qx::bindings {
namespace {

using lights::ClusterCamera;
using lights::ClusterDims;
using lights::ClusterTable;
using lights::Light;
using py::Class;
using py::Ref;

// Light fields as read-write properties.
template <auto Field>
auto get_field(const Light& l) {
    // Templated on a pointer to a Light member, so one function per field serves as a property
    // getter; QX_LIGHT_FIELD below instantiates it for each field.
    return l.*Field;
}
// The value type is the member's type with reference and const qualifiers stripped, so float
// fields take a float and kind takes a uint32_t.
template <auto Field>
void set_field(Light& l, std::remove_cvref_t<decltype(Light{}.*Field)> v) {
    l.*Field = v;
}

// Arguments follow the Light field order and go straight into aggregate initialization. An omitted
// shadow_index or dy ("..." default) arrives as an empty optional and becomes -1.0f, the same as
// passing -1.0.
Light make_light(float px, float py, float pz, uint32_t kind, float r, float g, float b, float intensity, float range,
                 float inner_cone_cos, float outer_cone_cos, std::optional<float> shadow_index, float dx,
                 std::optional<float> dy, float dz) {
    return Light{px, py, pz, kind, r, g, b, intensity, range, inner_cone_cos, outer_cone_cos,
                 shadow_index.value_or(-1.0f), dx, dy.value_or(-1.0f), dz};
}

// Only kind, position, range and intensity are shown; colour, cone, shadow and direction fields
// are left out of the text.
std::string light_repr(const Light& l) {
    std::string s = "Light(kind=";
    s += std::to_string(l.kind);
    s += ", pos=(";
    append_fixed(s, l.px, 2);
    s += ",";
    append_fixed(s, l.py, 2);
    s += ",";
    append_fixed(s, l.pz, 2);
    s += "), range=";
    append_fixed(s, l.range, 2);
    s += ", intensity=";
    append_fixed(s, l.intensity, 2);
    s += ")";
    return s;
}

// Shared by the table repr and the cluster_at error message, so both print a grid as "(16, 9,
// 24)".
std::string dims_text(ClusterDims d) {
    std::string s = "(";
    s += std::to_string(d.x);
    s += ", ";
    s += std::to_string(d.y);
    s += ", ";
    s += std::to_string(d.z);
    s += ")";
    return s;
}

// A Python number read as a float; false (error cleared) for anything else. A conversion
// that fails with more than an ordinary error (KeyboardInterrupt, MemoryError) propagates.
bool number(PyObject* o, double& out) {
    // PyFloat_AsDouble returns -1.0 with an error set on failure, so a real -1.0 is told apart by
    // PyErr_Occurred. On failure out still holds -1.0, so callers must check the result first.
    out = PyFloat_AsDouble(o);
    if (out == -1.0 && PyErr_Occurred()) {
        if (!py::clear_ordinary_error()) throw py::ErrorAlreadySet{};
        return false;
    }
    return true;
}

// A tuple of exactly N numbers, as f32; false (error cleared) for anything else.
template <std::size_t N>
bool number_tuple(PyObject* o, float (&out)[N]) {
    // Values go into a local array and are copied out only when all N convert, so a tuple such as
    // (1, 2, "a") leaves out, and the camera default in it, untouched.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != Py_ssize_t(N)) return false;
    float values[N];
    for (std::size_t i = 0; i < N; ++i) {
        double d;
        if (!number(PyTuple_GET_ITEM(o, Py_ssize_t(i)), d)) return false;
        values[i] = float(d);
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
    return true;
}

// The attribute `name` of `o`, or an empty reference (error cleared) when it has none or its
// getter fails with an ordinary error; anything more (KeyboardInterrupt, MemoryError)
// propagates.
Ref attribute(PyObject* o, const char* name) {
    // A missing attribute and a property that raises an ordinary error both end as an empty Ref,
    // so read_camera treats them like an absent value.
    Ref value = Ref::steal(PyObject_GetAttrString(o, name));
    if (!value && !py::clear_ordinary_error()) throw py::ErrorAlreadySet{};
    return value;
}

// convert, when given, is applied to the f32 value before it is stored; a missing or non-number
// attribute leaves field as it was.
void read_float(PyObject* camera, const char* name, float& field, float (*convert)(float) = nullptr) {
    Ref value = attribute(camera, name);
    double d;
    if (value && number(value.get(), d)) field = convert ? convert(float(d)) : float(d);
}

ClusterCamera read_camera(PyObject* camera, PyObject* resolution) {
    ClusterCamera cam;
    // Fields start at ClusterCamera's own defaults and each read may overwrite one; an eye that is
    // not a tuple of the right number of numbers keeps the default eye.
    if (Ref eye = attribute(camera, "eye")) number_tuple(eye.get(), cam.eye);
    read_float(camera, "fov_y_deg", cam.fov_y, &lights::degrees_to_radians);
    // Read after fov_y_deg, so when a camera has both attributes the value of fov wins; both are
    // taken in degrees and converted to radians.
    read_float(camera, "fov", cam.fov_y, &lights::degrees_to_radians);
    read_float(camera, "aspect", cam.aspect);
    read_float(camera, "near", cam.near);
    read_float(camera, "far", cam.far);
    float size[2];
    // The resolution overrides any aspect attribute when it is a 2-number tuple with positive
    // height: (1920, 1080) gives 1920 / 1080 ≈ 1.778. A zero or negative height, or a malformed
    // tuple, keeps the earlier aspect.
    if (number_tuple(resolution, size) && size[1] > 0.0f) cam.aspect = size[0] / size[1];
    return cam;
}

ClusterTable cluster_lights(py::ListObject lights, py::Object camera, py::TupleObject resolution,
                            std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> dims) {
    // An explicit dims replaces all three sizes of the default grid at once.
    ClusterDims grid = lights::default_dims;
    if (dims) grid = {std::get<0>(*dims), std::get<1>(*dims), std::get<2>(*dims)};
    // Accepted lights, in list order: Light instances, and tuples of three numbers taken as a
    // position with every other value at its default. Anything else is skipped. Indexing
    // (not an iterator) re-reads the size, since a number's conversion may change the list.
    std::vector<Light> accepted;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lights.object); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(lights.object, i));
        // A Light instance is stored by value in accepted, so the table uses its fields as they
        // were at this point of the call.
        if (Class<Light>::is_instance(item.get())) {
            accepted.push_back(py::detail::value_of<Light>(item.get()));
            continue;
        }
        float position[3];
        if (number_tuple(item.get(), position)) {
            Light l;
            l.px = position[0];
            l.py = position[1];
            l.pz = position[2];
            accepted.push_back(l);
        }
    }
    const ClusterCamera cam = read_camera(camera.object, resolution.object);
    return lights::cluster_lights(accepted, cam, grid);
}

uint32_t default_cluster_count() { return lights::default_cluster_count; }

// LightClusterTable.
Ref table_dims(const ClusterTable& t) { return py::own(Py_BuildValue("(III)", t.dims.x, t.dims.y, t.dims.z)); }
uint32_t table_total_clusters(const ClusterTable& t) { return t.total_clusters; }
uint64_t table_total_assignments(const ClusterTable& t) { return t.total_assignments(); }

Ref u32_list(std::span<const uint32_t> values) {
    Ref list = py::own(PyList_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), py::own(PyLong_FromUnsignedLong(values[i])).release());
    }
    return list;
}

// One inner list per cluster, built from that cluster's cell span; the outer list takes ownership
// of each inner list through release().
Ref table_assignments(const ClusterTable& t) {
    Ref list = py::own(PyList_New(Py_ssize_t(t.total_clusters)));
    for (uint32_t c = 0; c < t.total_clusters; ++c) PyList_SET_ITEM(list.get(), Py_ssize_t(c), u32_list(t.cell(c)).release());
    return list;
}

// The clustering only ever saw the accepted lights, so these counts describe those, not skipped
// elements of the input list.
Ref table_light_counts(const ClusterTable& t) { return u32_list(t.light_counts); }

// Each coordinate is checked against its own axis before indexing; the flat index is computed in
// 64 bits, and on the default 16x9x24 grid (3, 2, 1) maps to (1 * 9 + 2) * 16 + 3 = 179, the order
// documented on assignments.
Ref cluster_at(const ClusterTable& t, uint32_t x, uint32_t y, uint32_t z) {
    if (x >= t.dims.x || y >= t.dims.y || z >= t.dims.z) {
        std::string message = "cluster index (";
        message += std::to_string(x);
        message += ",";
        message += std::to_string(y);
        message += ",";
        message += std::to_string(z);
        message += ") out of range ";
        message += dims_text(t.dims);
        // On the default grid, (16, 0, 0) reports "cluster index (16,0,0) out of range (16, 9,
        // 24)".
        throw IndexOutOfRange(message);
    }
    return u32_list(t.cell((uint64_t(z) * t.dims.y + y) * t.dims.x + x));
}

std::string table_repr(const ClusterTable& t) {
    std::string s = "LightClusterTable(dims=";
    s += dims_text(t.dims);
    s += ", clusters=";
    s += std::to_string(t.total_clusters);
    s += ", assignments=";
    s += std::to_string(t.total_assignments());
    s += ")";
    return s;
}

// Expands to one chained .property call whose Python name is the stringized field name, so each
// use must follow a builder expression.
#define QX_LIGHT_FIELD(name, doc) .property<&get_field<&Light::name>, &set_field<&Light::name>>(#name, doc)

void fill(py::ModuleBuilder& m) {
    // The leading "Light(...)\n--\n\n" block is CPython's text-signature convention, read by
    // help() and inspect; the constructor string repeats it for call parsing.
    Class<Light>::define(
        "Light",
        "Light(px, py, pz, kind=0, r=1.0, g=1.0, b=1.0, intensity=1.0, range=10.0, inner_cone_cos=1.0, "
        "outer_cone_cos=1.0, shadow_index=..., dx=0.0, dy=..., dz=0.0)\n--\n\n"
        "A light for clustering: kind 1 is directional (every cluster), any other kind is bounded by a "
        "sphere of `range` around its position. shadow_index defaults to -1.0 and dy to -1.0.")
        .constructor<&make_light>(
            "Light(px, py, pz, kind=0, r=1.0, g=1.0, b=1.0, intensity=1.0, range=10.0, inner_cone_cos=1.0, "
            "outer_cone_cos=1.0, shadow_index=..., dx=0.0, dy=..., dz=0.0)")
        QX_LIGHT_FIELD(px, "Position x.") QX_LIGHT_FIELD(py, "Position y.") QX_LIGHT_FIELD(pz, "Position z.")
        QX_LIGHT_FIELD(kind, "Light kind; 1 is directional.") QX_LIGHT_FIELD(r, "Red.") QX_LIGHT_FIELD(g, "Green.")
        QX_LIGHT_FIELD(b, "Blue.") QX_LIGHT_FIELD(intensity, "Intensity.")
        QX_LIGHT_FIELD(range, "Radius of the light's bounding sphere.")
        QX_LIGHT_FIELD(inner_cone_cos, "Cosine of the inner cone angle.")
        QX_LIGHT_FIELD(outer_cone_cos, "Cosine of the outer cone angle.")
        QX_LIGHT_FIELD(shadow_index, "Shadow map slot, as a float.") QX_LIGHT_FIELD(dx, "Direction x.")
        QX_LIGHT_FIELD(dy, "Direction y.") QX_LIGHT_FIELD(dz, "Direction z.")
        .repr<&light_repr>();
    m.add_class(Class<Light>::type_object());

    Class<ClusterTable>::define("LightClusterTable",
                                "The lights of every froxel of a cluster grid, made by cluster_lights.")
        .readonly<&table_dims>("dims", "(cluster_x, cluster_y, cluster_z).")
        .readonly<&table_total_clusters>("total_clusters", "cluster_x * cluster_y * cluster_z.")
        .readonly<&table_total_assignments>("total_assignments", "Sum of the lengths of all cluster lists.")
        .readonly<&table_assignments>("assignments",
                                      "A new list with the light indices of every cluster, in cluster order "
                                      "((z * cluster_y + y) * cluster_x + x).")
        .readonly<&table_light_counts>("light_cluster_count", "A new list with the number of clusters of each light.")
        .method<&cluster_at>("cluster_at($self, x, y, z)", "The assignment vector of the given froxel.")
        .repr<&table_repr>();
    m.add_class(Class<ClusterTable>::type_object());

    // dims=... makes dims optional with no value, so an omitted dims reaches cluster_lights as an
    // empty optional and the default grid is used.
    m.add(py::function<&cluster_lights>(
        "cluster_lights(lights, camera, resolution, dims=...)",
        "Cluster the lights into a froxel table of `dims` cells (default 16x9x24).\n"
        "Elements of `lights` that are neither a Light nor an (x, y, z) tuple are skipped.\n"
        "The camera is duck-typed: the optional attributes `eye`, `fov_y_deg` (or `fov`), `aspect`,\n"
        "`near` and `far` fall back to defaults when missing. `resolution` is `(width, height)` in\n"
        "pixels and gives the aspect; `dims` is an optional `(cluster_x, cluster_y, cluster_z)`."));
    m.add(py::function<&default_cluster_count>(
        "default_cluster_count()",
        "Number of clusters of the default 16x9x24 grid, so callers can check a table's shape\n"
        "without repeating the multiplication."));
    m.add_object("DEFAULT_DIMS", py::own(Py_BuildValue("(III)", lights::default_dims.x, lights::default_dims.y,
                                                       lights::default_dims.z)));
}

}  // namespace

// The lights API lives in a deferred_cluster submodule populated by fill rather than on the parent
// module.
void register_deferred_cluster(py::ModuleBuilder& m) { m.add_submodule("deferred_cluster", &fill); }

}  // namespace qx::bindings
