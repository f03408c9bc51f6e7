// Softbody solver glue: convert the arguments in the order the kernels prescribe, call the
// core, return. Buffer-form arrays are requested after the scalars have been converted:
// first every buffer with its format checks, then writability and contiguity.
#include "frame/arrays.hpp"
#include "registry.hpp"
#include "softbody/beams.hpp"

namespace qx::bindings {
namespace {

using py::Buffer;
using py::Object;

void project_distance_constraints(Object pos_xy, Object inv_mass, Object node_a, Object node_b,
                                  Object rest_length, Object stiffness, Object broken, Object node_relax,
                                  float sub_dt, float eps) {
    auto pos = Buffer<float>::request(pos_xy);
    auto mass = Buffer<float>::request(inv_mass);
    auto a = Buffer<uint32_t>::request(node_a);
    auto b = Buffer<uint32_t>::request(node_b);
    auto rest = Buffer<float>::request(rest_length);
    auto stiff = Buffer<float>::request(stiffness);
    auto brk = Buffer<uint8_t>::request(broken);
    auto relax = Buffer<float>::request(node_relax);
    const auto pos_s = pos.writable();
    const auto mass_s = mass.readonly();
    const auto a_s = a.readonly();
    const auto b_s = b.readonly();
    const auto rest_s = rest.readonly();
    const auto stiff_s = stiff.readonly();
    const auto brk_s = brk.readonly();
    const auto relax_s = relax.readonly();
    softbody::project_distance_constraints(pos_s, mass_s, a_s, b_s, rest_s, stiff_s, brk_s, relax_s, sub_dt, eps);
}

void apply_plasticity(Object pos_xy, Object rest_length, Object node_a, Object node_b, Object yield_strain,
                      Object plasticity_rate, Object broken, float sub_dt, float eps) {
    auto pos = Buffer<float>::request(pos_xy);
    auto rest = Buffer<float>::request(rest_length);
    auto a = Buffer<uint32_t>::request(node_a);
    auto b = Buffer<uint32_t>::request(node_b);
    auto yield = Buffer<float>::request(yield_strain);
    auto rate = Buffer<float>::request(plasticity_rate);
    auto brk = Buffer<uint8_t>::request(broken);
    const auto pos_s = pos.readonly();
    const auto rest_s = rest.writable();
    const auto a_s = a.readonly();
    const auto b_s = b.readonly();
    const auto yield_s = yield.readonly();
    const auto rate_s = rate.readonly();
    const auto brk_s = brk.readonly();
    softbody::apply_plasticity(pos_s, rest_s, a_s, b_s, yield_s, rate_s, brk_s, sub_dt, eps);
}

void mark_breaks(Object pos_xy, Object rest_length, Object node_a, Object node_b, Object break_strain,
                 Object broken, float eps) {
    auto pos = Buffer<float>::request(pos_xy);
    auto rest = Buffer<float>::request(rest_length);
    auto a = Buffer<uint32_t>::request(node_a);
    auto b = Buffer<uint32_t>::request(node_b);
    auto strain = Buffer<float>::request(break_strain);
    auto brk = Buffer<uint8_t>::request(broken);
    const auto pos_s = pos.readonly();
    const auto rest_s = rest.readonly();
    const auto a_s = a.readonly();
    const auto b_s = b.readonly();
    const auto strain_s = strain.readonly();
    const auto brk_s = brk.writable();
    softbody::mark_breaks(pos_s, rest_s, a_s, b_s, strain_s, brk_s, eps);
}

}  // namespace

void register_softbody(py::ModuleBuilder& m) {
    using py::function;
    m.add(function<&project_distance_constraints>(
        "project_distance_constraints(pos_xy, inv_mass, node_a, node_b, rest_length, stiffness, broken, "
        "node_relax, sub_dt, eps)",
        "One XPBD distance projection of every live beam: corrections are computed from the positions at the "
        "start of the call, then applied to every endpoint a and afterwards to every endpoint b, in beam "
        "order. Mutates pos_xy."));
    m.add(function<&apply_plasticity>(
        "apply_plasticity(pos_xy, rest_length, node_a, node_b, yield_strain, plasticity_rate, broken, sub_dt, "
        "eps)",
        "Moves the rest length of every live beam strained past its yield strain toward the length at which "
        "the strain equals the yield strain. Mutates rest_length."));
    m.add(function<&mark_breaks>(
        "mark_breaks(pos_xy, rest_length, node_a, node_b, break_strain, broken, eps)",
        "Flags every live beam whose strain exceeds its break strain as broken (0 -> 1). Mutates broken."));
}

}  // namespace qx::bindings
