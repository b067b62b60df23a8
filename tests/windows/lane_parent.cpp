// A launcher without a window for the lane's self-update test: runs the check
// task against the release service named by its first argument and drains the
// channel as the window would. When the release names a newer launcher, the
// task's self-update parent hands over to the child and ends this process with
// 0; otherwise it ends with 3 after the check.
#include <memory>

#include "messages/cancel_flag.hpp"
#include "messages/post_message.hpp"
#include "messages/task_reporter.hpp"
#include "platform/process.hpp"
#include "state/config.hpp"
#include "state/context.hpp"
#include "tasks/tasks.hpp"

namespace {
struct NoRepaint : kestro::messages::RepaintHandle {
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
};
}  // namespace

int main() {
    using namespace kestro;
    const std::vector<std::string> args = platform::process_arguments();
    if (args.size() < 2) return 2;
    state::Config config;
    config.api_base_url = args[1];
    auto [tx, rx] = messages::make_channel<domain::WorkerMessage>();
    tasks::run_check_task(
        state::default_context(), config,
        messages::TaskReporter(std::move(tx), std::make_shared<NoRepaint>(), messages::make_cancel_flag()));
    return 3;
}
