// Stand-in for the Kestro Ordune application and for ImageJ in the sample release:
// says which build was started, with which arguments and in which working
// directory, so that a person (a small window) and a test (a log line) can see
// what the launcher started.
//
// The executable's name picks the label: a name containing "imagej" (any case)
// is "ImageJ sample build", any other "Kestro Ordune sample build". The version
// is the first line of "version.txt" next to the executable ("unknown" without).
// Each start appends one JSON line to $XDG_STATE_HOME/kestro-sample-app.log
// ($HOME/.local/state/ when XDG_STATE_HOME is unset or relative). With a display
// the window stays KESTRO_SAMPLE_APP_SECONDS seconds (default 6; 0: no window)
// or until closed; without one the text goes to standard output.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultSeconds = 6;

struct StartReport {
    std::string build;
    std::string version;
    std::string executable;  // the name it was started under
    std::vector<std::string> arguments;
    std::string working_directory;
};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

fs::path log_path() {
    fs::path state = env("XDG_STATE_HOME");
    if (state.empty() || state.is_relative()) state = fs::path(env("HOME")) / ".local" / "state";
    return state / "kestro-sample-app.log";
}

std::string read_version(const fs::path& dir) {
    std::ifstream in(dir / "version.txt");
    std::string line;
    if (!in || !std::getline(in, line)) return "unknown";
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line.empty() ? "unknown" : line;
}

StartReport describe_start(int argc, char** argv) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    StartReport r;
    r.executable = argc > 0 && argv[0][0] != '\0' ? fs::path(argv[0]).filename().string() : self.filename().string();
    std::string lower = r.executable;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    r.build = lower.find("imagej") != std::string::npos ? "ImageJ sample build" : "Kestro Ordune sample build";
    r.version = read_version(self.parent_path());
    r.arguments.assign(argv + std::min(argc, 1), argv + argc);
    r.working_directory = fs::current_path(ec).string();
    return r;
}

std::string utc_now_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// One write with O_APPEND, so lines of builds started together never interleave.
bool append_log_line(const StartReport& r) {
    nlohmann::ordered_json line = {{"build", r.build},
                                   {"version", r.version},
                                   {"executable", r.executable},
                                   {"arguments", r.arguments},
                                   {"working_directory", r.working_directory},
                                   {"pid", ::getpid()},
                                   {"started", utc_now_text()}};
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    fs::path path = log_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::vector<std::string> report_lines(const StartReport& r) {
    std::string args;
    for (const auto& a : r.arguments) args += (args.empty() ? "" : " ") + a;
    return {fmt::format("{} {} started", r.build, r.version), fmt::format("Executable: {}", r.executable),
            fmt::format("Arguments: {}", args.empty() ? "(none)" : args),
            fmt::format("Working directory: {}", r.working_directory)};
}

int window_seconds() {
    std::string text = env("KESTRO_SAMPLE_APP_SECONDS");
    if (text.empty()) return kDefaultSeconds;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < 0) return kDefaultSeconds;
    return static_cast<int>(std::min(value, 3600L));
}

// Shows the lines until the time runs out or the window is closed. False when
// no window could be opened.
bool show_window(const StartReport& r, const std::vector<std::string>& lines, int seconds) {
    // Whoever reads standard error learns why a window could not be opened.
    glfwSetErrorCallback([](int code, const char* description) {
        std::cerr << fmt::format("GLFW error {}: {}\n", code, description ? description : "");
    });
    if (!glfwInit()) return false;
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(520, 200, fmt::format("{} {}", r.build, r.version).c_str(), nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return false;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsLight();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool close = false;
    while (!close && !glfwWindowShouldClose(window) && std::chrono::steady_clock::now() < deadline) {
        glfwWaitEventsTimeout(0.1);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("report", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::TextUnformatted(lines[0].c_str());
        ImGui::Separator();
        for (std::size_t i = 1; i < lines.size(); ++i) ImGui::TextWrapped("%s", lines[i].c_str());
        auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
        ImGui::Spacing();
        ImGui::Text("This window closes in %lld s.", static_cast<long long>(std::max<decltype(left)>(left, 0)));
        close = ImGui::Button("Close");
        ImGui::End();
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.95f, 0.95f, 0.95f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    StartReport report = describe_start(argc, argv);
    bool logged = append_log_line(report);
    if (!logged) std::cerr << fmt::format("cannot append to {}\n", log_path().string());
    auto lines = report_lines(report);
    for (const auto& line : lines) std::cout << line << "\n";
    std::cout.flush();
    int seconds = window_seconds();
    if (seconds > 0 && !env("DISPLAY").empty()) {
        if (!show_window(report, lines, seconds)) std::cerr << "no window could be opened\n";
    }
    return logged ? 0 : 1;
}
