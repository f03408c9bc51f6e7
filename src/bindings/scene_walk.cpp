// The scene_walk submodule: Transform3D records and walk_transforms, which returns one
// row-major 4x4 world matrix (a list of 16 floats) per node, in input order.
#include <vector>

#include "common/interrupt.hpp"
#include "frame/gc_pause.hpp"
#include "frame/module_builder.hpp"
#include "lights/transform_walk.hpp"
#include "registry.hpp"

namespace qx::bindings {

// A Transform3D argument item, copied out of the instance when it is converted, so later
// conversions (which may run Python code) cannot change or free what the walk reads.
struct TransformCopy {
    // Holds its own copy of the transform, independent of the Python instance once conversion
    // ends.
    lights::Transform value;
};

}  // namespace qx::bindings

namespace qx::py {
// Lets a list of Transform3D objects convert into std::vector<TransformCopy>, copying each element
// as it is read.
template <>
struct Converter<bindings::TransformCopy> {
    static bool convert(PyObject* o, bindings::TransformCopy& out) {
        // A non-Transform3D item fails conversion with an error naming the class by its short
        // name.
        if (!Class<lights::Transform>::is_instance(o)) {
            return set_cannot_convert(o, Class<lights::Transform>::short_name().c_str());
        }
        out.value = detail::value_of<lights::Transform>(o);
        return true;
    }
};
}  // namespace qx::py

namespace qx::bindings {
namespace {

using lights::Transform;
using py::Class;

// One getter/setter pair is stamped out per float member through the pointer-to-member parameter.
// QX_TRANSFORM_FIELD instantiates them for each of the nine fields.
template <float Transform::*Field>
float get_field(const Transform& t) {
    return t.*Field;
}
template <float Transform::*Field>
void set_field(Transform& t, float v) {
    t.*Field = v;
}

// The braced initialiser fills Transform's members in declaration order, so the argument order px
// to sz must match that order.
Transform make_transform(float px, float py, float pz, float rx, float ry, float rz, float sx, float sy, float sz) {
    return Transform{px, py, pz, rx, ry, rz, sx, sy, sz};
}

py::Ref walk_transforms(std::vector<TransformCopy> local_transforms, std::vector<int32_t> parent_indices) {
    // Copies the converted items into a plain Transform vector in input order, which is what
    // lights::walk_transforms takes.
    std::vector<Transform> locals(local_transforms.size());
    for (std::size_t i = 0; i < locals.size(); ++i) locals[i] = local_transforms[i].value;
    // Releases the wrapper vector before the walk, so only one copy of the transforms is alive
    // during it.
    local_transforms = {};
    // parent_indices goes straight to the core walk unchanged. No index checking happens in this
    // function.
    const std::vector<lights::Matrix4> world = lights::walk_transforms(locals, parent_indices);
    // The pause is held from here to return, covering the creation of one outer list plus one
    // 16-float list per node.
    py::GcPause pause;
    py::Ref result = py::own(PyList_New(Py_ssize_t(world.size())));
    // Made with 1 << 12 = 4096 and ticked once per node, before that node's row is built.
    InterruptCountdown interrupt(std::size_t(1) << 12);
    for (std::size_t i = 0; i < world.size(); ++i) {
        interrupt.tick();
        py::Ref row = py::own(PyList_New(16));
        for (Py_ssize_t j = 0; j < 16; ++j) {
            // Row-major indexing means j = 4*r + c. For example, j = 7 is row 1, column 3.
            PyList_SET_ITEM(row.get(), j, py::own(PyFloat_FromDouble(world[i][std::size_t(j)])).release());
        }
        // release() passes the row's reference to the outer list, which PyList_SET_ITEM steals.
        PyList_SET_ITEM(result.get(), Py_ssize_t(i), row.release());
    }
    return result;
}

// Stringises the member name for the Python attribute. For example, QX_TRANSFORM_FIELD(px, ...)
// becomes property "px" with get_field/set_field bound to &Transform::px.
#define QX_TRANSFORM_FIELD(name, doc) .property<&get_field<&Transform::name>, &set_field<&Transform::name>>(#name, doc)

void fill(py::ModuleBuilder& m) {
    Class<Transform>::define("Transform3D",
                             "Transform3D(px=0.0, py=0.0, pz=0.0, rx=0.0, ry=0.0, rz=0.0, sx=1.0, sy=1.0, sz=1.0)"
                             "\n--\n\n"
                             "A local transform: translation, rotation in radians about x, then y, then z (fixed "
                             "axes), and scale along the local axes.")
        .constructor<&make_transform>(
            "Transform3D(px=0.0, py=0.0, pz=0.0, rx=0.0, ry=0.0, rz=0.0, sx=1.0, sy=1.0, sz=1.0)")
        QX_TRANSFORM_FIELD(px, "Translation x.") QX_TRANSFORM_FIELD(py, "Translation y.")
        QX_TRANSFORM_FIELD(pz, "Translation z.") QX_TRANSFORM_FIELD(rx, "Rotation about x, radians.")
        QX_TRANSFORM_FIELD(ry, "Rotation about y, radians.") QX_TRANSFORM_FIELD(rz, "Rotation about z, radians.")
        QX_TRANSFORM_FIELD(sx, "Scale along x.") QX_TRANSFORM_FIELD(sy, "Scale along y.")
        QX_TRANSFORM_FIELD(sz, "Scale along z.");
    m.add_class(Class<Transform>::type_object());
    m.add(py::function<&walk_transforms>(
        "walk_transforms(local_transforms, parent_indices)",
        "Compute world matrices for a batch of transforms.\n"
        "Nodes come in any order and reference their parent by index, with -1 for roots.\n"
        "Two passes: a topological ordering by walking the parent chains, then the propagation\n"
        "of world matrices (parent world x local) in that order. Each result is a list of 16\n"
        "floats in row-major order, in input order."));
}

}  // namespace

// fill runs as the callback that populates the scene_walk submodule.
void register_scene_walk(py::ModuleBuilder& m) { m.add_submodule("scene_walk", &fill); }

}  // namespace qx::bindings
