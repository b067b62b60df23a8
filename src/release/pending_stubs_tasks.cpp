// Temporary stand-ins for areas that have not landed yet; removed once they have.
#include "install/install_release.hpp"
#include "install/launch.hpp"
#include "platform/platform.hpp"
#include "release/release_client.hpp"
#include "self_update/self_update.hpp"

namespace kestro::release {
// Fails at once with a fixed error text; neither argument is read and no request is made.
std::expected<ReleaseData, std::string> fetch_latest_release(std::string_view, std::chrono::milliseconds) {
    return std::unexpected(std::string("not available yet"));
}
}  // namespace kestro::release

namespace kestro::install {
// Posts Downloading with the release version, then Error, so a receiver sees the start before the
// failure. The cancel flag is unnamed and not consulted.
void install_release(const release::ReleaseData& release, const messages::MessageSender& sender,
                     const messages::RepaintPtr& repaint, const messages::CancelFlag&) {
    messages::post_message(sender, repaint, messages::Downloading{release.version});
    messages::post_message(sender, repaint, messages::Error{"not available yet"});
}
// With launch_mode true, IMAGEJ_EXECUTABLE runs with no arguments; with false,
// APPLICATION_EXECUTABLE gets the single display-mode argument.
std::expected<void, std::string> launch_application(const std::filesystem::path& instance_dir, bool launch_mode) {
    auto program = instance_dir / (launch_mode ? IMAGEJ_EXECUTABLE : APPLICATION_EXECUTABLE);
    std::vector<std::string> args;
    if (!launch_mode) args.push_back("--display-mode=ordune");
    auto child = platform::spawn_process(program, args);
    // Success means only that the spawn worked: the child is not waited for, so a later exit code
    // is not reported here.
    if (!child) return std::unexpected(child.error());
    return {};
}
}  // namespace kestro::install

namespace kestro::self_update {
void start_launcher_update(const release::ReleaseData&, const state::Config&, const messages::MessageSender&,
                           const messages::RepaintPtr&, const messages::CancelFlag&) {}
}  // namespace kestro::self_update
