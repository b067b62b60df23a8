// Helpers shared by the self-update tests: message inbox, zip and script files,
// a loopback release service and log reading.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages/channel.hpp"
#include "messages/post_message.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"
#include "support/test_support.hpp"

namespace kestro::domain {

// Readable failure output for the messages these tests compare.
inline void PrintTo(const UpdatingLauncher& m, std::ostream* os) { *os << "UpdatingLauncher{" << m.version << "}"; }
inline void PrintTo(const LauncherUpdateFailed& m, std::ostream* os) {
    *os << "LauncherUpdateFailed{" << m.message << "}";
}

}  // namespace kestro::domain

namespace kestro::test {

namespace fs = std::filesystem;
using domain::WorkerMessage;

class NoRepaint : public messages::RepaintHandle {
public:
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
};

// The window's end of a task's channel.
struct Inbox {
    Inbox() {
        auto [s, r] = messages::make_channel<WorkerMessage>();
        sender = std::move(s);
        receiver = std::move(r);
    }
    std::vector<WorkerMessage> drain() {
        std::vector<WorkerMessage> out;
        WorkerMessage m;
        while (receiver.try_receive(m) == messages::RecvStatus::Message) out.push_back(m);
        return out;
    }
    messages::MessageSender sender;
    messages::MessageReceiver receiver;
    messages::RepaintPtr repaint = std::make_shared<NoRepaint>();
};

// Messages other than Progress (whose count depends on the transfer).
inline std::vector<WorkerMessage> without_progress(std::vector<WorkerMessage> all) {
    std::erase_if(all, [](const WorkerMessage& m) { return std::holds_alternative<domain::Progress>(m); });
    return all;
}

inline std::string text_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

inline void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// A shell script body that writes its arguments, one per line, to `out`.
inline std::string record_args_to(const fs::path& out) {
    return fmt::format("printf '%s\\n' \"$@\" > '{}.part' && mv '{}.part' '{}'", out.string(), out.string(),
                       out.string());
}

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::string all = read_file(path);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until([&] { return fs::exists(path); }, limit, std::chrono::milliseconds(10));
}

// The messages of self-update.log, each line checked for "[{seconds} {pid}] ".
inline std::vector<std::string> log_messages() {
    static const std::regex line(R"(^\[(\d+) (\d+)\] (.*)$)");
    std::vector<std::string> out;
    for (const auto& l : read_lines(state::data_dir() / "self-update.log")) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        if (m.size() == 4) out.push_back(m[3]);
    }
    return out;
}

// Names in `dir` that begin with the staging prefix.
inline std::vector<std::string> staging_dirs_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("kestro-launcher-update-")) names.push_back(name);
    }
    return names;
}

// A process of our own that stays alive until killed, as a parent that keeps running.
class LivingProcess {
public:
    LivingProcess() : child_(*platform::spawn_process("/bin/sleep", {"30"})) {}
    ~LivingProcess() {
        ::kill(static_cast<pid_t>(child_.pid()), SIGKILL);
        for (int i = 0; i < 200; ++i) {
            auto r = child_.try_wait();
            if (!r || *r) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::uint32_t pid() const { return child_.pid(); }

private:
    platform::ChildProcess child_;
};

// The id of a process that has ended and been reaped.
inline std::uint32_t ended_process_id() {
    auto child = platform::spawn_process("/bin/true", {});
    for (;;) {
        auto r = child->try_wait();
        if (!r || *r) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return child->pid();
}

}  // namespace kestro::test
