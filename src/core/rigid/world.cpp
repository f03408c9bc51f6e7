#include "rigid/world.hpp"

#include "common/errors.hpp"
#include "common/float_text.hpp"
#include "common/memory_budget.hpp"

namespace qx::rigid {

uint32_t World::add_body(const Body& body) {
    // Handle 0 belongs to standalone bodies and a removed handle is never issued again, so
    // the world has nothing left to hand out after 2^32 - 1 additions.
    if (next_handle_ > 0xFFFFFFFFu) throw InvalidArgument("PhysicsWorld has issued every handle up to 4294967295");
    const auto handle = uint32_t(next_handle_++);
    Body copy = body;
    copy.handle = handle;
    index_of_.emplace(handle, bodies_.size());
    bodies_.push_back(copy);
    return handle;
}

void World::remove_body(uint32_t handle) {
    const auto it = index_of_.find(handle);
    if (it == index_of_.end()) return;
    const std::size_t index = it->second;
    index_of_.erase(it);
    if (index + 1 != bodies_.size()) {
        bodies_[index] = bodies_.back();
        index_of_[bodies_[index].handle] = index;
    }
    bodies_.pop_back();
}

std::optional<Float3> World::get_position(uint32_t handle) const {
    const auto it = index_of_.find(handle);
    if (it == index_of_.end()) return std::nullopt;
    return bodies_[it->second].position;
}

void World::set_position(uint32_t handle, const Float3& p) {
    const auto it = index_of_.find(handle);
    if (it != index_of_.end()) bodies_[it->second].position = p;
}

void World::integrate(float dt, par::Schedule schedule) {
    const std::size_t n = bodies_.size();
    const Float3 g = gravity;
    auto run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) bodies_[k].integrate(g, dt);
    };
    // A body costs a few nanoseconds: below a few thousand bodies handing chunks to the
    // pool costs more than it saves.
    constexpr std::size_t kPoolFrom = 4096;
    if (par::pooled(schedule, n, kPoolFrom)) par::for_chunks(n, par::chunk_length(n), run);
    else run(0, n);
}

namespace {
// What one reported pair costs until the caller holds it: the sort key and its scratch, the
// index and handle pairs, and in Python a list slot, a 2-tuple and two ints.
constexpr std::size_t kBytesPerPair = 160;
}  // namespace

std::vector<HandlePair> World::step(float dt, par::Schedule schedule) {
    integrate(dt, schedule);
    // The broad phase asks for pending signals, and a signal handler may use this world (step
    // it, add or remove bodies) before the sweep goes on: the sweep works on scratch this
    // call has taken out of the world, and the handles are read before it starts.
    BroadPhase broad_phase = std::move(broad_phase_);
    std::vector<IndexPair> pairs = std::move(pairs_);
    std::vector<uint32_t> handles(bodies_.size());
    for (std::size_t k = 0; k < bodies_.size(); ++k) handles[k] = bodies_[k].handle;
    struct GiveBack {
        World& w;
        BroadPhase& b;
        std::vector<IndexPair>& p;
        ~GiveBack() {
            w.broad_phase_ = std::move(b);
            w.pairs_ = std::move(p);
        }
    } give_back{*this, broad_phase, pairs};
    broad_phase.find_pairs(bodies_, pairs, result_byte_budget() / kBytesPerPair);
    std::vector<HandlePair> out;
    out.reserve(pairs.size());
    for (const IndexPair& p : pairs) out.push_back(HandlePair{handles[p.i], handles[p.j]});
    return out;
}

std::vector<HandleHit> World::raycast(const Float3& origin, const Float3& direction) const {
    const auto hits = rigid::raycast(bodies_, origin, direction);
    std::vector<HandleHit> out;
    out.reserve(hits.size());
    for (const RayHit& h : hits) out.push_back(HandleHit{bodies_[h.index].handle, h.distance});
    return out;
}

std::string repr(const World& w) {
    std::string s = "PhysicsWorld(bodies=" + std::to_string(w.body_count()) + ", gravity=(";
    append_fixed(s, w.gravity.x, 1);
    s += ',';
    append_fixed(s, w.gravity.y, 1);
    s += ',';
    append_fixed(s, w.gravity.z, 1);
    s += "))";
    return s;
}

}  // namespace qx::rigid
