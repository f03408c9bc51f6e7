// The WGSL declaration parser on arbitrary text. A failure must be a WgslError naming its
// line ("WGSL line N: ..."), and the same text must fail the same way twice. A module that
// parses is then queried the way pipeline creation queries it: every entry point's inputs,
// outputs and used resources, and the uniform layout of every declared struct and global,
// and parsing it again gives the same declarations.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "gpu/wgsl_declarations.hpp"

using namespace qx::gpu;

namespace {

std::string summary(const WgslModule& m) {
    std::string s;
    for (const auto& st : m.structs()) {
        s += "struct " + st.name;
        for (const auto& mem : st.members) s += " " + mem.name + ":" + mem.type.text;
        s += "\n";
    }
    for (const auto& g : m.globals()) s += "var " + g.name + ":" + g.type.text + "<" + g.address_space + ">\n";
    for (const auto& f : m.functions()) {
        s += "fn " + f.name + " " + f.stage;
        for (const auto& p : f.parameters) s += " " + p.name + ":" + p.type.text;
        for (const auto& r : f.referenced) s += " &" + r;
        s += "\n";
    }
    for (const auto& c : m.constants()) s += "const " + c + "\n";
    return s;
}

std::string parse_outcome(std::string_view text, bool query) {
    try {
        const WgslModule m = WgslModule::parse(text);
        if (query) {
            for (const WgslFunction& f : m.functions()) {
                QX_FUZZ_REQUIRE(m.find_function(f.name) == &f, "a function is not found by its own name");
                if (f.stage.empty()) continue;
                (void)m.inputs(f);
                (void)m.outputs(f);
                for (const WgslGlobal* g : m.used_resources(f))
                    QX_FUZZ_REQUIRE(g->group && g->binding, "a used resource without its binding");
            }
            for (const WgslStruct& st : m.structs()) {
                WgslType t;
                t.kind = WgslType::Kind::Struct;
                t.struct_name = st.name;
                const WgslLayout l = m.uniform_layout(t);
                QX_FUZZ_REQUIRE(l.align >= 16 && l.size % l.align == 0, "a struct layout that is not aligned");
            }
            for (const WgslGlobal& g : m.globals()) (void)m.uniform_layout(g.type);
        }
        return "ok\n" + summary(m);
    } catch (const WgslError& e) {
        const std::string_view what = e.what();
        QX_FUZZ_REQUIRE(what.starts_with("WGSL line "), "an error without its line: " + std::string(what));
        return "error\n" + std::string(what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string first = parse_outcome(text, true);
    QX_FUZZ_REQUIRE(parse_outcome(text, false) == first, "the same text parsed twice differs");
    return 0;
}
