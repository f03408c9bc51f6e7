#pragma once
// The module-scope declarations of a WGSL program, as far as pipeline creation needs them:
// structs with their @location/@builtin members, resource variables with @group/@binding,
// constants, and functions with their stage attribute, interface and the names their bodies
// refer to (for static use). Function bodies are tokenised and brace-checked, not type-checked.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qx::gpu {

// A malformed or inconsistent program; the text names the line.
struct WgslError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WgslType {
    enum class Kind { Scalar, Vector, Matrix, Struct, Array, Other };
    Kind kind = Kind::Other;
    std::string text;       // as written, canonical form ("vec3<f32>")
    char scalar = 0;        // 'f' f32, 'h' f16, 'i' i32, 'u' u32, 'b' bool (scalars, vectors, matrices)
    uint32_t rows = 1;      // vector size; matrix rows
    uint32_t columns = 1;   // matrix columns
    std::string struct_name;
};

struct IoAttributes {
    std::optional<uint32_t> location;
    std::optional<std::string> builtin;
};

struct WgslMember {
    std::string name;
    WgslType type;
    IoAttributes io;
};

struct WgslStruct {
    std::string name;
    std::vector<WgslMember> members;
    int line = 0;
};

struct WgslGlobal {
    std::string name;
    std::string address_space;  // "uniform", "storage", "private", "workgroup", "" (handle)
    WgslType type;
    std::optional<uint32_t> group, binding;
    int line = 0;
};

struct WgslParameter {
    std::string name;
    WgslType type;
    IoAttributes io;
};

struct WgslFunction {
    std::string name;
    std::string stage;  // "vertex", "fragment", "compute" or "" for a plain function
    std::vector<WgslParameter> parameters;
    std::optional<WgslType> result;
    IoAttributes result_io;
    std::set<std::string> referenced;  // identifiers used in the body
    int line = 0;
};

// One interface variable of an entry point, after struct members are flattened.
struct WgslInterfaceVariable {
    std::string name;
    WgslType type;
    IoAttributes io;
};

// Size and alignment in the uniform address space.
struct WgslLayout {
    uint64_t size = 0, align = 1;
};

class WgslModule {
public:
    // Parses the declarations and checks that they are consistent (known types, unique names,
    // resource variables bound, entry-point interfaces well formed). Throws WgslError.
    static WgslModule parse(std::string_view source);

    const std::vector<WgslStruct>& structs() const { return structs_; }
    const std::vector<WgslGlobal>& globals() const { return globals_; }
    const std::vector<WgslFunction>& functions() const { return functions_; }
    const std::vector<std::string>& constants() const { return constants_; }

    const WgslStruct* find_struct(std::string_view name) const;
    const WgslFunction* find_function(std::string_view name) const;

    // The entry point's inputs or outputs with struct members flattened in order.
    std::vector<WgslInterfaceVariable> inputs(const WgslFunction& entry) const;
    std::vector<WgslInterfaceVariable> outputs(const WgslFunction& entry) const;

    // The resource variables that `entry` uses, directly or through the functions it calls.
    std::vector<const WgslGlobal*> used_resources(const WgslFunction& entry) const;

    WgslLayout uniform_layout(const WgslType& type) const;

private:
    void check() const;
    std::vector<WgslStruct> structs_;
    std::vector<WgslGlobal> globals_;
    std::vector<WgslFunction> functions_;
    std::vector<std::string> constants_;
};

}  // namespace qx::gpu
