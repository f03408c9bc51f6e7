// Material node graph glue: documents arrive as str and are read as UTF-8 in place; the
// channel lists of the uniform layout are sequences of (name, type) str pairs.
#include "frame/module_builder.hpp"
#include "frame/strings.hpp"
#include "material/constant_baking.hpp"
#include "material/node_compiler.hpp"
#include "material/uniform_layout.hpp"
#include "registry.hpp"

namespace qx::py {
// A channel converts from a (name, type) pair whose two items both go through the std::string
// converter, so each must be a str.
template <>
struct Converter<material::Channel> : TupleConverter<material::Channel, std::string, std::string> {};
}  // namespace qx::py

namespace qx::bindings {
namespace {

using py::own;
using py::Ref;

// The YAML is read through a view of the str's UTF-8 with no copy; each f32 result becomes a
// Python float in a list sized to match.
Ref bake_material_constants(py::Text graph_yaml) {
    const std::vector<float> values = material::bake_material_constants(graph_yaml.view);
    Ref list = own(PyList_New(Py_ssize_t(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), own(PyFloat_FromDouble(values[i])).release());
    return list;
}

// The JSON document is likewise read in place through the str's UTF-8 view.
std::string compile_node_graph(py::Text node_graph_json) { return material::compile_node_graph(node_graph_json.view); }

// Returns a fresh dict on each call; names become str keys built with an explicit length, so a
// name holding a NUL byte is kept whole.
Ref compute_layout(std::vector<material::Channel> channels) {
    const material::UniformLayout layout = material::compute_layout(channels);
    Ref dict = own(PyDict_New());
    // In channel order, so a repeated name keeps the later offset and a channel named
    // "stride" gives way to the stride.
    for (const material::ChannelOffset& c : layout.offsets) {
        Ref key = own(PyUnicode_FromStringAndSize(c.name.data(), Py_ssize_t(c.name.size())));
        Ref value = own(PyLong_FromUnsignedLongLong(c.offset));
        py::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    Ref stride = own(PyLong_FromUnsignedLongLong(layout.stride));
    py::check_status(PyDict_SetItemString(dict.get(), "stride", stride.get()));
    return dict;
}

// Both arguments arrive as converted copies and are handed on unchanged.
std::string generate_wgsl_struct(std::string struct_name, std::vector<material::Channel> channels) {
    return material::generate_wgsl_struct(struct_name, channels);
}

}  // namespace

// Material functions are split over three registration functions, each adding its own entries to
// the builder it is given.
void register_material_baking(py::ModuleBuilder& m) {
    m.add(py::function<&bake_material_constants>(
        "bake_material_constants(graph_yaml)",
        "Constant values of a material graph given as YAML, in node order.\n"
        "\n"
        "Each ConstFloatNode contributes params.value (default 0.0), each ConstColorNode\n"
        "params.r, g, b (default 0.0) and a (default 1.0); other nodes contribute nothing.\n"
        "Every value is rounded to f32. Returns a list of floats; raises ValueError\n"
        "\"bad YAML: ...\" for a document that is not YAML or not a graph."));
}

// The node compiler is registered on its own, separately from baking and layout.
void register_node_compiler(py::ModuleBuilder& m) {
    m.add(py::function<&compile_node_graph>(
        "compile_node_graph(node_graph_json)",
        "Compile a material node graph (JSON text with \"nodes\" and \"edges\") into the WGSL\n"
        "source of a fragment shader that samples one texture.\n"
        "\n"
        "Nodes are emitted in topological order (declaration order breaks ties), one line\n"
        "each. Raises ValueError for malformed documents, cycles and unknown node types."));
}

void register_uniform_layout(py::ModuleBuilder& m) {
    // The channel converter accepts any pair of str; the type names listed in the docstring are
    // not checked in this binding.
    m.add(py::function<&compute_layout>(
        "compute_layout(channels)",
        "Byte offsets of uniform channels under WGSL's uniform layout rules.\n"
        "\n"
        "channels: sequence of (name, type) pairs, type one of f32, i32, u32, vec2f, vec3f,\n"
        "vec4f. Returns a dict from each name to its offset, plus \"stride\"."));
    // Shares the channel converter with compute_layout, so the same (name, type) lists work for
    // both.
    m.add(py::function<&generate_wgsl_struct>(
        "generate_wgsl_struct(struct_name, channels)",
        "WGSL struct declaration for the channels, vec3f members annotated with their offset\n"
        "and alignment. Returns the lines joined by line feeds, without a final one."));
}

}  // namespace qx::bindings
