// SdfPrimitive and SdfScene (primitives and their 48-byte GPU records), then SdfCollider
// (queries against loaded records). Records travel to and from Python as lists of ints
// 0 ... 255; `load_bytes` takes any sequence of such ints, a bytes object included.
#include <cstdint>
#include <span>
#include <vector>

#include "frame/byte_lists.hpp"
#include "frame/module_builder.hpp"
#include "registry.hpp"
#include "sdf/collider.hpp"
#include "sdf/primitive.hpp"

namespace qx::bindings {
namespace {

using py::Class;
using py::InstanceOf;
using sdf::Collider;
using sdf::Primitive;
using sdf::Scene;

// Each file's anonymous namespace keeps its own float_triple, so this one for std::array does not
// clash with the Float3 version in the rigid bindings.
py::Ref float_triple(const std::array<float, 3>& v) {
    return py::own(Py_BuildValue("(ddd)", double(v[0]), double(v[1]), double(v[2])));
}

// SdfPrimitive.
void prim_set_csg_op(Primitive& p, uint32_t op) { p.csg_op = op; }
void prim_set_smooth_k(Primitive& p, float k) { p.smooth_k = k; }
// The stack buffer is sdf::kRecordSize bytes. write_record fills it, and int_list turns it into a
// list with one int per byte.
py::Ref prim_to_bytes(const Primitive& p) {
    uint8_t record[sdf::kRecordSize];
    p.write_record(record);
    return py::int_list(record);
}
std::string prim_repr(const Primitive& p) { return sdf::repr(p); }

// SdfScene.
Scene make_scene() { return Scene{}; }
// push_back of the dereferenced lvalue stores a copy, so later changes to the Python SdfPrimitive
// do not affect the scene.
void scene_add(Scene& s, InstanceOf<Primitive> prim) { s.primitives.push_back(*prim.value); }
// Empties the list of primitive copies, after which len() is 0 and to_gpu_bytes() gives an empty
// list.
void scene_clear(Scene& s) { s.primitives.clear(); }
uint64_t scene_len(const Scene& s) { return s.primitives.size(); }
// Records appear in the order the primitives were added.
py::Ref scene_to_gpu_bytes(const Scene& s) { return py::int_list(s.gpu_bytes()); }
// Shows only the count, for example "SdfScene(primitives=3)".
std::string scene_repr(const Scene& s) { return "SdfScene(primitives=" + std::to_string(s.primitives.size()) + ")"; }

// SdfCollider.
Collider make_collider() { return Collider{}; }
// py::ByteList accepts any sequence of small ints, so the list from to_gpu_bytes() and a bytes
// object both convert.
void collider_load_bytes(Collider& c, py::ByteList data) { c.load_bytes(data.bytes); }
uint64_t collider_prim_count(const Collider& c) { return c.prim_count(); }
float collider_distance(const Collider& c, float px, float py, float pz) { return c.distance(px, py, pz); }
// The normal comes back as a 3-tuple of floats widened to double.
py::Ref collider_normal(const Collider& c, float px, float py, float pz) { return float_triple(c.normal(px, py, pz)); }
// The corners go through as given. Nothing here checks that each min is at most the matching max.
bool collider_aabb_overlaps(const Collider& c, float min_x, float min_y, float min_z, float max_x, float max_y,
                            float max_z) {
    return c.aabb_overlaps(min_x, min_y, min_z, max_x, max_y, max_z);
}
bool collider_sphere_overlaps(const Collider& c, float cx, float cy, float cz, float r) {
    return c.sphere_overlaps(cx, cy, cz, r);
}
// The displacement is computed by Collider::push_out and returned as a 3-tuple.
py::Ref collider_push_out(const Collider& c, float px, float py, float pz) {
    return float_triple(c.push_out(px, py, pz));
}

}  // namespace

// Registers SdfPrimitive and SdfScene. The collider is registered separately by
// register_sdf_collider.
void register_sdf_scene(py::ModuleBuilder& m) {
    // No constructor is registered, so the static methods are the only way to create instances.
    // The box shape is exposed under the name box_.
    Class<Primitive>::define("SdfPrimitive",
                             "A signed-distance primitive: a shape kind, a center, four shape parameters, and a\n"
                             "combination code and blend width that are only stored and serialised.\n"
                             "Instances come from the static constructors.")
        .static_method<&Primitive::sphere>("sphere(cx, cy, cz, radius)", "")
        .static_method<&Primitive::box>("box_(cx, cy, cz, hx, hy, hz)", "")
        .static_method<&Primitive::cylinder>("cylinder(cx, cy, cz, height, radius)", "")
        .static_method<&Primitive::capsule>("capsule(ax, ay, az, bx, by, bz, radius)",
                                            "`center` is the midpoint of segment AB; AB direction and length are\n"
                                            "encoded as params[0..2] = B - A, params[3] = radius.")
        .static_method<&Primitive::cone>("cone(cx, cy, cz, height, angle)", "")
        .static_method<&Primitive::torus>("torus(cx, cy, cz, r_major, r_minor)", "")
        .static_method<&Primitive::plane>("plane(nx, ny, nz, d)",
                                          "Plane defined by normal (nx, ny, nz) and signed distance `d` from origin.\n"
                                          "`center` stores the normal; params[0] = d.")
        .static_method<&Primitive::rounded_box>("rounded_box(cx, cy, cz, hx, hy, hz, round)", "")
        .method<&prim_set_csg_op>("set_csg_op($self, op)", "")
        .method<&prim_set_smooth_k>("set_smooth_k($self, k)", "")
        .method<&prim_to_bytes>("to_bytes($self)", "Serialize to 48 bytes matching the WGSL `SdfPrimitive` struct layout.")
        .repr<&prim_repr>();
    m.add_class(Class<Primitive>::type_object());

    // SdfScene takes no arguments and starts with no primitives.
    Class<Scene>::define("SdfScene", "SdfScene()\n--\n\nAn ordered list of SDF primitive copies.")
        .constructor<&make_scene>("SdfScene()")
        .method<&scene_add>("add($self, prim)", "")
        .method<&scene_clear>("clear($self)", "")
        .method<&scene_len>("len($self)", "")
        .method<&scene_to_gpu_bytes>("to_gpu_bytes($self)",
                                     "Flat byte buffer of all primitives (48 bytes each) ready for GPU upload.")
        .repr<&scene_repr>();
    m.add_class(Class<Scene>::type_object());
}

// The collider shares no state with SdfScene. Its only link is the int list passed to load_bytes.
void register_sdf_collider(py::ModuleBuilder& m) {
    Class<Collider>::define("SdfCollider",
                            "SdfCollider()\n--\n\n"
                            "Point, sphere and box queries against SDF primitive records (the union of all).")
        .constructor<&make_collider>("SdfCollider()")
        .method<&collider_load_bytes>("load_bytes($self, data)",
                                      "Replace the stored primitive data with `data` (output of\n"
                                      "`SdfScene.to_gpu_bytes()`).  Any partial trailing record is ignored.")
        .method<&collider_prim_count>("prim_count($self)", "Number of complete primitive records stored.")
        .method<&collider_distance>("distance($self, px, py, pz)",
                                    "Evaluate the scene SDF at point (px, py, pz).\n"
                                    "\n"
                                    "Returns the signed distance to the nearest surface across all\n"
                                    "primitives (union — minimum distance).\n"
                                    "Negative = inside, positive = outside.")
        .method<&collider_normal>("normal($self, px, py, pz)",
                                  "Compute the outward surface normal at (px, py, pz) via central\n"
                                  "differences with step h = 0.001.\n"
                                  "\n"
                                  "Returns (nx, ny, nz).  If the point is far from all geometry the\n"
                                  "returned vector still points away from the nearest surface, though it\n"
                                  "may not be unit length in degenerate configurations.")
        .method<&collider_aabb_overlaps>("aabb_overlaps($self, min_x, min_y, min_z, max_x, max_y, max_z)",
                                         "Conservative AABB overlap test.\n"
                                         "\n"
                                         "Samples the 8 corners and the centre of the AABB (9 points total).\n"
                                         "Returns `true` if any sample has a negative signed distance (inside\n"
                                         "the SDF), indicating an overlap.")
        .method<&collider_sphere_overlaps>("sphere_overlaps($self, cx, cy, cz, r)",
                                           "Sphere overlap test.\n"
                                           "\n"
                                           "Returns `true` if the sphere (centre, radius) intersects the SDF\n"
                                           "surface or is entirely inside it.")
        .method<&collider_push_out>("push_out($self, px, py, pz)",
                                    "Push-out displacement vector.\n"
                                    "\n"
                                    "For a point that is inside the SDF (d < 0), returns the displacement\n"
                                    "`normal * |d|` that moves it to the surface.  If the point is already\n"
                                    "outside (d >= 0) the returned vector is (0, 0, 0).");
    m.add_class(Class<Collider>::type_object());
}

}  // namespace qx::bindings
