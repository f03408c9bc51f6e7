// Softbody solver glue: convert the arguments in the order the kernels prescribe, call the
// core, return. Buffer-form arrays are requested after the scalars have been converted:
// first every buffer with its format checks, then writability and contiguity.
#include <vector>

#include "frame/arrays.hpp"
#include "registry.hpp"
#include "softbody/beams.hpp"
#include "softbody/contact_pairs.hpp"
#include "softbody/contacts.hpp"
#include "softbody/step.hpp"

namespace qx::bindings {
namespace {

using py::Buffer;
using py::ByteArray;
using py::Bytes;
using py::Object;
using py::Ref;

// Two phases, in argument order: each of the eight arrays is first requested with its element
// format (f32, u32 or u8), and only then is any of them checked for writability or contiguity. A
// format mismatch in broken is therefore reported ahead of a read-only pos_xy, and reordering
// these lines changes which error the caller sees when several arguments are wrong.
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
    // pos_xy is the one array taken writable, because the core writes corrected positions into it.
    // Every other array here, broken included, is only read.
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

// Same two-phase order as project_distance_constraints, but the roles of the float arrays flip:
// positions are only read, and rest_length is the one writable array.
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
    // rest_length is written because plastic flow moves the rest length of each yielding beam. The
    // second phase still runs in argument order, so pos_xy's read-only check comes first.
    const auto rest_s = rest.writable();
    const auto a_s = a.readonly();
    const auto b_s = b.readonly();
    const auto yield_s = yield.readonly();
    const auto rate_s = rate.readonly();
    const auto brk_s = brk.readonly();
    softbody::apply_plasticity(pos_s, rest_s, a_s, b_s, yield_s, rate_s, brk_s, sub_dt, eps);
}

// Here only broken is writable, since the flags of overstrained beams are set in place. Positions
// and rest lengths feed the strain and are only read.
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

// Unlike the buffer-form kernels, every array arrives as bytes and goes to the core as raw bytes
// with its count. The core then decides when each is read as typed elements, and so which length
// or format failure is reported first.
Ref build_contact_pairs(Bytes node_pos_bytes, Bytes node_body_id_bytes, uint64_t n_nodes, Bytes beam_a_bytes,
                        Bytes beam_b_bytes, Bytes beam_body_bytes, Bytes beam_rest_bytes, Bytes beam_broken_bytes,
                        uint64_t n_beams, float thickness, float cell_factor) {
    // u8 needs no reinterpretation, and with n_nodes = 0 it is not looked at.
    const softbody::ContactPairs pairs = softbody::build_contact_pairs(
        node_pos_bytes.view(), node_body_id_bytes.view(), n_nodes,
        beam_a_bytes.view(), beam_b_bytes.view(), beam_body_bytes.view(),
        beam_rest_bytes.view(), beam_broken_bytes.as<uint8_t>(), n_beams, thickness, cell_factor);
    // Each packed int64 vector is copied into a new bytes object held by a Ref. The tuple takes
    // its own reference to each item, so these references can end with this scope.
    Ref p = py::bytes_of(pairs.p_nodes), b = py::bytes_of(pairs.b_beams);
    Ref nn_a = py::bytes_of(pairs.nn_a), nn_b = py::bytes_of(pairs.nn_b);
    // The tuple order p_nodes, b_beams, nn_a, nn_b is the order the docstring promises. It is also
    // the order in which the two contact projections below take their index arguments.
    return py::own(PyTuple_Pack(4, p.get(), b.get(), nn_a.get(), nn_b.get()));
}

// Only pos_xy is a buffer object. It is requested and made writable before any Bytes argument is
// read as elements, so a buffer error on pos_xy is reported ahead of a bad byte length elsewhere.
void project_node_beam_contacts(Object pos_xy, Bytes inv_mass, Bytes beam_a, Bytes beam_b, Bytes p_nodes,
                                Bytes b_beams, float thickness, float stiffness, float sub_dt, float eps) {
    auto pos = Buffer<float>::request(pos_xy);
    const auto pos_s = pos.writable();
    const auto mass_s = inv_mass.as<float>();
    const auto a_s = beam_a.as<uint32_t>();
    const auto b_s = beam_b.as<uint32_t>();
    // p_nodes and b_beams are read as i64 to match the packed int64 bytes that build_contact_pairs
    // returns. Entry k of both together names one node-beam pair.
    const auto p_s = p_nodes.as<int64_t>();
    const auto l_s = b_beams.as<int64_t>();
    softbody::project_node_beam_contacts(pos_s, mass_s, a_s, b_s, p_s, l_s, thickness, stiffness, sub_dt, eps);
}

// nn_a and nn_b are the third and fourth results of build_contact_pairs, read as i64, and entry k
// of both is one node pair. As above, pos_xy is requested and made writable before either is read.
void project_node_node_pairs(Object pos_xy, Bytes inv_mass, Bytes nn_a, Bytes nn_b, float thickness,
                             float stiffness, float sub_dt, float eps) {
    auto pos = Buffer<float>::request(pos_xy);
    const auto pos_s = pos.writable();
    const auto mass_s = inv_mass.as<float>();
    const auto i_s = nn_a.as<int64_t>();
    const auto j_s = nn_b.as<int64_t>();
    softbody::project_node_node_pairs(pos_s, mass_s, i_s, j_s, thickness, stiffness, sub_dt, eps);
}

// The five arrays the step mutates arrive as bytearray and the rest as bytes, and none goes
// through the buffer protocol. Only the u8 arrays broken and fixed are reinterpreted here; the
// others reach the core as raw views, so the core orders its own element checks.
void quorix_engine_step(ByteArray pos_xy, ByteArray prev_pos_xy, ByteArray vel_xy, ByteArray rest_length,
                        ByteArray broken, Bytes inv_mass, Bytes fixed, Bytes damping, Bytes node_a, Bytes node_b,
                        Bytes stiffness, Bytes yield_strain, Bytes plasticity_rate, Bytes break_strain,
                        Bytes node_body_id, Bytes beam_body_id, uint64_t n_nodes, uint64_t n_beams,
                        uint64_t substeps, uint64_t iters, float sub_dt, float gravity_x, float gravity_y,
                        float eps, float floor_y, float floor_friction, bool contact_enabled,
                        float contact_thickness, float contact_stiffness, float broadphase_cell_factor,
                        bool plasticity_subcycle) {
    // The brace list is positional, so its order must follow StepArrays' own member order.
    // Swapping two entries of the same kind, such as node_a and node_b, would still compile.
    const softbody::StepArrays arrays{
        pos_xy.view(),        prev_pos_xy.view(),     vel_xy.view(),
        rest_length.view(),   broken.as<uint8_t>(),             inv_mass.view(),
        fixed.as<uint8_t>(),            damping.view(),         node_a.view(),
        node_b.view(),     stiffness.view(),       yield_strain.view(),
        plasticity_rate.view(), break_strain.view(),  node_body_id.view(),
        beam_body_id.view()};
    // Every scalar is copied through unchanged, with no range check here. Values such as substeps
    // = 0 or a negative sub_dt reach the core as given.
    softbody::StepParams params;
    params.n_nodes = n_nodes;
    params.n_beams = n_beams;
    params.substeps = substeps;
    params.iters = iters;
    params.sub_dt = sub_dt;
    params.gravity_x = gravity_x;
    params.gravity_y = gravity_y;
    params.eps = eps;
    params.floor_y = floor_y;
    params.floor_friction = floor_friction;
    params.contact_enabled = contact_enabled;
    params.contact_thickness = contact_thickness;
    params.contact_stiffness = contact_stiffness;
    params.broadphase_cell_factor = broadphase_cell_factor;
    params.plasticity_subcycle = plasticity_subcycle;
    softbody::quorix_engine_step(arrays, params);
}

}  // namespace

void register_softbody(py::ModuleBuilder& m) {
    using py::function;
    // Each entry gives the wrapped function, its signature text and its docstring. The signature
    // lists parameters in the same order as the C++ function.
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
    // This docstring fixes the order of the returned tuple, so it has to change together with the
    // PyTuple_Pack call in build_contact_pairs.
    m.add(function<&build_contact_pairs>(
        "build_contact_pairs(node_pos_bytes, node_body_id_bytes, n_nodes, beam_a_bytes, beam_b_bytes, "
        "beam_body_bytes, beam_rest_bytes, beam_broken_bytes, n_beams, thickness, cell_factor)",
        "Contact candidates from a uniform spatial hash: (P, B) node-beam pairs with nodes of other bodies, "
        "then (NN_A, NN_B) node-node pairs started by nodes without a beam candidate. Returns four bytes "
        "objects of packed int64, in a fixed order."));
    m.add(function<&project_node_beam_contacts>(
        "project_node_beam_contacts(pos_xy, inv_mass, beam_a, beam_b, p_nodes, b_beams, thickness, stiffness, "
        "sub_dt, eps)",
        "Pushes every listed node out of the sleeve of radius thickness around its beam; corrections are "
        "computed from the starting positions, then applied to the nodes, the endpoints a and the endpoints "
        "b in turn, each in pair order. Mutates pos_xy."));
    m.add(function<&project_node_node_pairs>(
        "project_node_node_pairs(pos_xy, inv_mass, nn_a, nn_b, thickness, stiffness, sub_dt, eps)",
        "Pushes apart every listed pair of nodes closer than 2 * thickness; corrections are computed from the "
        "starting positions, then applied to the first and afterwards to the second nodes. Mutates pos_xy."));
    // The arrays this docstring lists as mutated are exactly the five ByteArray parameters of
    // quorix_engine_step.
    m.add(function<&quorix_engine_step>(
        "quorix_engine_step(pos_xy, prev_pos_xy, vel_xy, rest_length, broken, inv_mass, fixed, damping, "
        "node_a, node_b, stiffness, yield_strain, plasticity_rate, break_strain, node_body_id, beam_body_id, "
        "n_nodes, n_beams, substeps, iters, sub_dt, gravity_x, gravity_y, eps, floor_y, floor_friction, "
        "contact_enabled, contact_thickness, contact_stiffness, broadphase_cell_factor, plasticity_subcycle)",
        "Advances a softbody scene by substeps: prediction under gravity, contact candidates, iters rounds "
        "of beam constraints, contacts and the floor, plastic flow, breaking and new velocities. Mutates "
        "pos_xy, prev_pos_xy, vel_xy, rest_length and broken."));
}

}  // namespace qx::bindings
