// What a task reported, as one line of message kinds, for comparing the order of
// its phases without the details of each message.
#pragma once

#include <string>
#include <vector>

#include "domain/worker_message.hpp"

namespace kestro::test {

// One name per message kind, with runs of Progress folded into "Progress+".
std::string sequence_of(const std::vector<domain::WorkerMessage>& messages);

}  // namespace kestro::test
