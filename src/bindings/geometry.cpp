// Point-set geometry and inverse-kinematics glue: point lists arrive as sequences of
// (x, y) tuples, are converted into f32 points, and go back as new lists of float tuples.
#include "frame/module_builder.hpp"
#include "geometry/ik.hpp"
#include "geometry/point_sets.hpp"
#include "registry.hpp"

namespace qx::py {
// A point argument is an (x, y) tuple of f32 floats. (An argument that must be a Vec2
// instance is declared as InstanceOf<geometry::Vec2> instead.)
template <>
struct Converter<geometry::Vec2> : TupleConverter<geometry::Vec2, float, float> {};
}  // namespace qx::py

namespace qx::bindings {
namespace {

using geometry::Vec2;
using py::own;
using py::Ref;

// Builds a new list of (x, y) float tuples, one per point, sized up front so every slot is filled
// by index. PyList_SET_ITEM steals the tuple reference, which is why each Ref is released into it;
// each f32 is widened to double for the "(dd)" format. An empty span gives an empty list.
Ref point_list(std::span<const Vec2> points) {
    Ref list = own(PyList_New(Py_ssize_t(points.size())));
    for (std::size_t i = 0; i < points.size(); ++i) {
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), own(Py_BuildValue("(dd)", double(points[i].x), double(points[i].y))).release());
    }
    return list;
}

// Same pattern as point_list for plain floats: each f32 becomes a Python float, and the released
// reference is taken over by the list slot.
Ref float_list(std::span<const float> values) {
    Ref list = own(PyList_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), own(PyFloat_FromDouble(values[i])).release());
    return list;
}

// The points arrive by value, already converted from the Python sequence through the Vec2 tuple
// converter above; the hull comes back as a fresh list.
Ref convex_hull(std::vector<Vec2> points) { return point_list(geometry::convex_hull(points)); }

// Returns a flat 4-tuple of bounds rather than an AABB instance, each f32 widened to double.
Ref bounding_box(std::vector<Vec2> points) {
    const geometry::Aabb b = geometry::bounding_box(points);
    return own(Py_BuildValue("(dddd)", double(b.min_x), double(b.min_y), double(b.max_x), double(b.max_y)));
}

// Arguments pass straight through. Following the docstring's layout, with width 4, stride_floats 8
// and channel_offset_f32 3, pixel (1, 2) is record 2 * 4 + 1 = 9 and its tested float sits at 9 *
// 8 + 3 = 75 in pixel_data.
Ref pixel_edge_points(std::vector<float> pixel_data, uint64_t pixel_count, uint64_t stride_floats,
                      uint64_t channel_offset_f32, float threshold, uint64_t width) {
    return point_list(
        geometry::pixel_edge_points(pixel_data, pixel_count, stride_floats, channel_offset_f32, threshold, width));
}

// The solver works on chain_positions in place, so the by-value copy is returned as the result;
// omitted max_iter and tolerance take 10 and 0.001 from the signature text.
Ref solve_ik(std::vector<Vec2> chain_positions, Vec2 target, std::vector<float> lengths, uint32_t max_iter,
             float tolerance) {
    geometry::solve_ik(chain_positions, target, lengths, max_iter, tolerance);
    return point_list(chain_positions);
}

// For example, positions (0, 0), (3, 4), (3, 5) give the list [5.0, 1.0].
Ref compute_bone_lengths(std::vector<Vec2> positions) { return float_list(geometry::compute_bone_lengths(positions)); }

}  // namespace

// Each entry pairs a C++ function with a signature string that declares the Python name, parameter
// names and defaults used for call parsing, followed by its docstring.
void register_geometry(py::ModuleBuilder& m) {
    using py::function;
    m.add(function<&convex_hull>(
        "convex_hull(points)",
        "Convex hull via Graham scan. Input: list of (x, y) f32 tuples.\n"
        "Returns ordered boundary points (counter-clockwise)."));
    m.add(function<&bounding_box>(
        "bounding_box(points)",
        "Axis-aligned bounding box of a point set.\n"
        "Returns (min_x, min_y, max_x, max_y)."));
    m.add(function<&pixel_edge_points>(
        "pixel_edge_points(pixel_data, pixel_count, stride_floats, channel_offset_f32, threshold, width)",
        "Extract edge pixel coordinates from a flat buffer of PixelData structs.\n"
        "\n"
        "pixel_data: list of f32 values, one record of stride_floats values per pixel.\n"
        "pixel_count: number of pixels; pixel (x, y) is record y * width + x.\n"
        "stride_floats: number of floats in one pixel record.\n"
        "channel_offset_f32: index of the tested channel within a record.\n"
        "threshold: a pixel is active when its channel value is above threshold (f32).\n"
        "width: image width in pixels.\n"
        "\n"
        "Returns the (x, y) coordinates, as floats and in row order, of the edge pixels: active\n"
        "pixels adjacent to inactive pixels, missing pixels or the image border."));
    m.add(function<&solve_ik>(
        "solve_ik(chain_positions, target, lengths, max_iter=10, tolerance=0.001)",
        "Solve a 2D kinematic chain using the FABRIK algorithm.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "chain_positions : list of (x, y) f32 tuples\n"
        "    Joint positions from the root (kept fixed) to the end effector.\n"
        "target : (x, y) f32 tuple\n"
        "    Point the end effector should reach.\n"
        "lengths : list of f32\n"
        "    Bone lengths, one fewer than the joints.\n"
        "max_iter : int, default 10\n"
        "    Largest number of backward and forward passes.\n"
        "tolerance : f32, default 0.001\n"
        "    The passes stop once the end effector is closer than this to the target.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "list of (x, y) tuples\n"
        "    The solved joint positions, in input order."));
    m.add(function<&compute_bone_lengths>(
        "compute_bone_lengths(positions)",
        "Compute bone lengths from a sequence of joint positions.\n"
        "\n"
        "Returns the distances between consecutive joints: one fewer than the positions, and an\n"
        "empty list for 0 or 1 positions."));
}

}  // namespace qx::bindings
