// Reference for bench/window/run: a GLFW window with an OpenGL 3 context like the
// launcher's and one cleared frame. Prints the milliseconds from --started-ns to
// the first buffer swap and the peak memory (VmHWM, KiB).
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    long long started_ns = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--started-ns") started_ns = std::atoll(argv[i + 1]);
    }
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    GLFWwindow* window = glfwCreateWindow(520, 464, "baseline", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double ms = static_cast<double>(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec - started_ns) / 1e6;
    long hwm = 0;
    char line[256];
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) hwm = std::strtol(line + 6, nullptr, 10);
        }
        std::fclose(f);
    }
    std::printf("%.1f %ld\n", ms, hwm);
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
