// Particle fluid glue. The read-only arrays are bytes-form and the mutated ones
// bytearray-form; the standalone kernels take them as caller bytes and read them in their
// own check order. The fused step reads every array before its first check.
#include <cstdint>
#include <span>
#include <vector>


#include "fluid/caller_entries.hpp"
#include "fluid/density.hpp"
#include "fluid/fluid_step.hpp"
#include "fluid/friction.hpp"
#include "fluid/neighbour_table.hpp"
#include "fluid/thermal.hpp"
#include "frame/arrays.hpp"
#include "frame/result_bytes.hpp"
#include "registry.hpp"

namespace qx::bindings {
namespace {

using py::ByteArray;
using py::Bytes;
using py::Ref;

// The two lists build_neighbour_table handed out last, and the table they were written from,
// while its builder (that of the thread which built it) has gathered nothing since. The
// lists are the usual next arguments of pbf_iter, which can then work on the builder's own
// form of the table: bytes objects cannot change, and holding them keeps their identities
// from passing to other objects. Touched only with the interpreter lock held; never
// destroyed, like the result slots.
struct ListedTable {
    // Own references to the two listed bytes objects, which keep them alive so their addresses
    // cannot be reused by other objects. builder and generation identify the table the lists were
    // written from.
    Ref i_idx, j_idx;
    const fluid::NeighbourBuilder* builder = nullptr;
    uint64_t generation = 0;

    // The builder's table when i_list and j_list are these lists and the calling thread's
    // builder still holds it.
    const fluid::GroupedPairs* table_of(PyObject* i_list, PyObject* j_list, fluid::GroupedPairs& out) const {
        // Matching is by object identity: equal bytes objects that are not the very lists handed
        // out do not qualify. A null builder means nothing is listed.
        if (builder == nullptr || i_list != i_idx.get() || j_list != j_idx.get()) return nullptr;
        // The table is reused only when it is the calling thread's own builder and that builder
        // has not gathered again since the lists were written. Otherwise the result is nullptr.
        const fluid::NeighbourBuilder& own = fluid::standalone_builder();
        if (&own != builder || own.generation() != generation) return nullptr;
        // A copy into the caller's object, so the returned pointer lives as long as that object
        // does.
        out = own.pairs();
        return &out;
    }
};
// Allocated once and never deleted, so no destructor releases its references at process exit.
ListedTable& listed_table() {
    static ListedTable* kept = new ListedTable;
    return *kept;
}

Ref build_neighbour_table(Bytes pos_bytes, float h, uint64_t n) {
    // Let go of the last lists first, so that a result slot whose caller has dropped them
    // can fill them again.
    ListedTable& listed = listed_table();
    // Drops the previous references before new result objects are requested.
    listed = ListedTable{};
    // The table is gathered into this thread's builder, then copied once, straight into the
    // two bytes objects, sized exactly.
    const fluid::NeighbourBuilder& builder =
        n == 0 ? fluid::gather_neighbour_table({}, h, 0) : fluid::gather_neighbour_table(pos_bytes.as<float>(), h, n);
    const std::size_t pairs = builder.size();
    struct IList;
    struct JList;
    std::span<int64_t> i_out, j_out;
    // The two local types only tag two separate result slots. Each take returns a bytes object
    // sized for `pairs` int64 values and a span over its storage for writing.
    Ref i_idx = py::ResultBytes::slot<IList>().take(pairs, i_out);
    // The j list is requested only if the i list was obtained.
    Ref j_idx = i_idx ? py::ResultBytes::slot<JList>().take(pairs, j_out) : Ref{};
    // If either slot fails, its Python error is cleared and control passes to fluid::refuse_table
    // with the pair count.
    if (!j_idx) {
        PyErr_Clear();
        fluid::refuse_table(pairs);
    }
    // With no pairs there is nothing to write, and the listing stays empty, so pbf_iter never uses
    // a builder for empty lists.
    if (pairs != 0) {
        builder.write(i_out, j_out);
        // New references to the same two objects, recorded with the builder's current generation,
        // which table_of later compares against.
        listed = ListedTable{Ref::borrow(i_idx.get()), Ref::borrow(j_idx.get()), &builder, builder.generation()};
    }
    // PyTuple_Pack takes its own references, and the locals drop theirs on return.
    return py::own(PyTuple_Pack(2, i_idx.get(), j_idx.get()));
}

// table is the local copy that table_of fills. pbf_iter receives its address when the lists match
// the ones handed out last, and nullptr otherwise.
void pbf_iter(ByteArray pos_xy, Bytes mass_bytes, Bytes i_idx, Bytes j_idx, float h, float rho0, float relax,
              float eps, float density_floor, bool cohesion_on, float k_corr, float n_corr, float dq_w) {
    fluid::GroupedPairs table;
    fluid::pbf_iter(pos_xy.view(), mass_bytes.view(), i_idx.view(), j_idx.view(),
                    {h, rho0, relax, eps, density_floor, cohesion_on, k_corr, n_corr, dq_w},
                    listed_table().table_of(i_idx.object, j_idx.object, table));
}

// The read-only per-particle arrays and the lookup table are grouped into one FrictionBytes.
// pos_xy is the only array written.
void friction_pass_rs(ByteArray pos_xy, Bytes prev_pos_xy, Bytes inv_mass, Bytes material_id, Bytes is_granular,
                      Bytes mu_lookup, Bytes i_idx, Bytes j_idx, float contact_radius, float eps, float tan_eps,
                      float dt_scale, float normal_proxy_floor_factor) {
    const fluid::FrictionBytes in{prev_pos_xy.view(), inv_mass.view(), material_id.view(), is_granular.view(),
                                  mu_lookup.view()};
    fluid::friction_pass(pos_xy.view(), in, i_idx.view(), j_idx.view(),
                         {contact_radius, eps, tan_eps, dt_scale, normal_proxy_floor_factor});
}

// Used by both thermal_step_rs and pbf_step_full, so the six lookup views always reach the kernel
// in the same order.
fluid::ThermalTableBytes thermal_tables(Bytes cond, Bytes ambient, Bytes melt_t, Bytes freeze_t, Bytes melt_to,
                                        Bytes freeze_to) {
    return {cond.view(), ambient.view(), melt_t.view(), freeze_t.view(), melt_to.view(), freeze_to.view()};
}

// Returns the count that fluid::thermal_step reports, without change.
uint32_t thermal_step_rs(ByteArray temperature, ByteArray material_id, Bytes mass_bytes, Bytes i_idx, Bytes j_idx,
                         Bytes cond_lookup, Bytes ambient_lookup, Bytes melt_t_lookup, Bytes freeze_t_lookup,
                         Bytes melt_to_lookup, Bytes freeze_to_lookup, float sub_dt, float diffusion_rate,
                         float ambient_rate) {
    return fluid::thermal_step(temperature.view(), material_id.view(), mass_bytes.view(), i_idx.view(), j_idx.view(),
                               thermal_tables(cond_lookup, ambient_lookup, melt_t_lookup, freeze_t_lookup,
                                              melt_to_lookup, freeze_to_lookup),
                               {sub_dt, diffusion_rate, ambient_rate});
}

uint32_t pbf_step_full(ByteArray pos_xy, ByteArray prev_pos_xy, ByteArray vel_xy, ByteArray temperature,
                       ByteArray material_id, Bytes mass_bytes, Bytes inv_mass_bytes, Bytes is_granular_bytes,
                       Bytes mu_lookup_bytes, Bytes cond_lookup, Bytes ambient_lookup, Bytes melt_t_lookup,
                       Bytes freeze_t_lookup, Bytes melt_to_lookup, Bytes freeze_to_lookup, uint64_t n_particles,
                       uint64_t substeps, uint64_t iters, float sub_dt, float gravity_x, float gravity_y, float eps,
                       float max_velocity, float floor_y, float wall_x_min, float wall_x_max, float ceiling_y,
                       float h, float rho0, float relax, float k_corr, float n_corr, float dq_w, bool cohesion_on,
                       float visc, bool xsph_on, float density_floor, bool granular_enabled, float contact_radius,
                       float tan_eps, float dt_scale, float normal_proxy_floor_factor, bool thermal_enabled,
                       float diffusion_rate, float ambient_rate) {
    // Returns before any array is viewed, so an empty system takes no bytearray exports.
    if (n_particles == 0) return 0;
    fluid::FluidState state;
    // Each as<float>() takes its view now. For bytearray arguments this also takes the export that
    // blocks resizing for the rest of the call.
    state.pos = pos_xy.as<float>();
    state.prev_pos = prev_pos_xy.as<float>();
    state.vel = vel_xy.as<float>();
    state.temperature = temperature.as<float>();
    state.mass = mass_bytes.as<float>();
    state.inv_mass = inv_mass_bytes.as<float>();
    fluid::MaterialTables tables;
    tables.mu = mu_lookup_bytes.as<float>();
    // Converts the six lookup byte views into the typed tables the step uses.
    tables.thermal = fluid::read_thermal_tables(thermal_tables(cond_lookup, ambient_lookup, melt_t_lookup,
                                                               freeze_t_lookup, melt_to_lookup, freeze_to_lookup));
    state.material_id = material_id.as<uint8_t>();
    tables.is_granular = is_granular_bytes.as<uint8_t>();

    fluid::StepParams p;
    p.n_particles = n_particles;
    p.substeps = substeps;
    p.iters = iters;
    p.sub_dt = sub_dt;
    p.gravity_x = gravity_x;
    p.gravity_y = gravity_y;
    p.eps = eps;
    p.max_velocity = max_velocity;
    // The box is filled in the order floor, left wall, right wall, ceiling.
    p.box = {floor_y, wall_x_min, wall_x_max, ceiling_y};
    p.h = h;
    p.rho0 = rho0;
    p.relax = relax;
    p.k_corr = k_corr;
    p.n_corr = n_corr;
    p.dq_w = dq_w;
    p.cohesion_on = cohesion_on;
    p.visc = visc;
    p.xsph_on = xsph_on;
    p.density_floor = density_floor;
    p.granular_enabled = granular_enabled;
    p.contact_radius = contact_radius;
    p.tan_eps = tan_eps;
    p.dt_scale = dt_scale;
    p.normal_proxy_floor_factor = normal_proxy_floor_factor;
    p.thermal_enabled = thermal_enabled;
    p.diffusion_rate = diffusion_rate;
    p.ambient_rate = ambient_rate;
    // Returns the kernel's count of phase changes.
    return fluid::pbf_step_full(state, tables, p);
}

}  // namespace

// Registers the five fluid functions, each with its Python signature and docstring.
void register_fluid(py::ModuleBuilder& m) {
    using py::function;
    // The docstring's packed i64 matches the int64_t spans build_neighbour_table writes into.
    m.add(function<&build_neighbour_table>(
        "build_neighbour_table(pos_bytes, h, n)",
        "Every ordered pair (i, j), i != j, of the first n particles closer than h, found through a spatial "
        "hash of cells of side h. Returns (i_idx, j_idx) as bytes of packed i64, ordered by i, then by cell "
        "offset, then by position within the cell's key run."));
    m.add(function<&pbf_iter>(
        "pbf_iter(pos_xy, mass_bytes, i_idx, j_idx, h, rho0, relax, eps, density_floor, cohesion_on, k_corr, "
        "n_corr, dq_w)",
        "One Jacobi iteration of the density constraint over the neighbour table, with optional tensile "
        "correction. Mutates pos_xy."));
    m.add(function<&friction_pass_rs>(
        "friction_pass_rs(pos_xy, prev_pos_xy, inv_mass, material_id, is_granular, mu_lookup, i_idx, j_idx, "
        "contact_radius, eps, tan_eps, dt_scale, normal_proxy_floor_factor)",
        "Coulomb friction between touching granular particles, applied pair after pair in table order. "
        "Mutates pos_xy."));
    m.add(function<&thermal_step_rs>(
        "thermal_step_rs(temperature, material_id, mass_bytes, i_idx, j_idx, cond_lookup, ambient_lookup, "
        "melt_t_lookup, freeze_t_lookup, melt_to_lookup, freeze_to_lookup, sub_dt, diffusion_rate, ambient_rate)",
        "Heat conduction over the neighbour table, relaxation towards ambient and phase changes. Mutates "
        "temperature and material_id; returns the number of particles that changed material."));
    m.add(function<&pbf_step_full>(
        "pbf_step_full(pos_xy, prev_pos_xy, vel_xy, temperature, material_id, mass_bytes, inv_mass_bytes, "
        "is_granular_bytes, mu_lookup_bytes, cond_lookup, ambient_lookup, melt_t_lookup, freeze_t_lookup, "
        "melt_to_lookup, freeze_to_lookup, n_particles, substeps, iters, sub_dt, gravity_x, gravity_y, eps, "
        "max_velocity, floor_y, wall_x_min, wall_x_max, ceiling_y, h, rho0, relax, k_corr, n_corr, dq_w, "
        "cohesion_on, visc, xsph_on, density_floor, granular_enabled, contact_radius, tan_eps, dt_scale, "
        "normal_proxy_floor_factor, thermal_enabled, diffusion_rate, ambient_rate)",
        "Advances the particle fluid by one frame of substeps: prediction, box clamp, neighbour table, "
        "density iterations, friction, heat, velocity with XSPH smoothing and a speed limit. Mutates the five "
        "bytearray arguments; returns the number of phase changes."));
}

}  // namespace qx::bindings
