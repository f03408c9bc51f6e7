#pragma once
// How a fluid kernel may run its data-parallel loops. Auto uses the worker pool above each
// loop's size threshold; Serial keeps everything on the calling thread. Both give the same
// bytes: Serial exists so tests can compare the two paths on the same input.
namespace qx::fluid {

enum class Exec { Auto, Serial };

}  // namespace qx::fluid
