#pragma once
// A list of body records addressed by integer handles, with gravity, a step that integrates
// every body and reports the overlapping pairs, and ray casts. Handles are issued 1, 2, 3, ...
// and never reused; removal moves the last body into the freed slot, so storage order (and
// with it the order of reported pairs and of equally distant ray hits) changes.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "rigid/body.hpp"
#include "rigid/broad_phase.hpp"
#include "rigid/raycast.hpp"

namespace qx::rigid {

struct HandlePair {
    uint32_t a, b;
    bool operator==(const HandlePair&) const = default;
};

struct HandleHit {
    uint32_t handle;
    float distance;
};

class World {
public:
    // Copies the record under a new handle and returns it. Throws InvalidArgument once every
    // handle of the u32 range (1 ... 2^32 - 1) has been issued.
    uint32_t add_body(const Body& body);
    // A handle not in the world is ignored.
    void remove_body(uint32_t handle);

    std::optional<Float3> get_position(uint32_t handle) const;
    void set_position(uint32_t handle, const Float3& p);

    // Integrates every body (on the pool unless `schedule` says otherwise), then returns
    // the overlapping pairs as handles, ordered by storage index of the first body and then
    // of the second.
    std::vector<HandlePair> step(float dt, par::Schedule schedule = par::Schedule::pool);
    // The integration half of step.
    void integrate(float dt, par::Schedule schedule = par::Schedule::pool);

    std::vector<HandleHit> raycast(const Float3& origin, const Float3& direction) const;

    std::size_t body_count() const { return bodies_.size(); }
    const std::vector<Body>& bodies() const { return bodies_; }
    Float3 gravity = {0.0f, -980.0f, 0.0f};

private:
    std::vector<Body> bodies_;
    std::unordered_map<uint32_t, std::size_t> index_of_;
    uint64_t next_handle_ = 1;
    BroadPhase broad_phase_;
    std::vector<IndexPair> pairs_;
};

// "PhysicsWorld(bodies=0, gravity=(0.0,-980.0,0.0))".
std::string repr(const World& w);

}  // namespace qx::rigid
