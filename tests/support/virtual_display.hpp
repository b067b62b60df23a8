// An Xvfb server of a test's own, so tests that run at the same time never share
// a screen, nor the display of the session that runs them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process_runner.hpp"

namespace kestro::test {

class VirtualDisplay {
public:
    // `work`: a folder of the test's, where the server says which display it took;
    // `options`: more of Xvfb's options (e.g. "-extension GLX" for a display without OpenGL).
    explicit VirtualDisplay(const std::filesystem::path& work, const std::string& options = "");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // ":N", or empty when the server did not come up.
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<RunningProcess> server_;
    std::string name_;
};

}  // namespace kestro::test
