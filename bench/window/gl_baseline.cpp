// Reference for bench/window/run: a GLFW window with an OpenGL 3 context like the
// launcher's and one cleared frame. Prints the milliseconds from --started-ns to
// the first buffer swap and the peak memory (VmHWM, KiB). With --draw the frame
// also holds one textured, blended quad drawn through a GLSL 130 shader pair, as
// the window's renderer draws everything: what the driver costs for a window that
// draws anything at all (a software driver compiles the shaders to machine code).
#define GL_GLEXT_PROTOTYPES 1
#define GLFW_INCLUDE_GLEXT 1
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

GLuint compile(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    return shader;
}

void draw_textured_quad() {
    const char* vertex =
        "#version 130\nin vec2 p; in vec2 uv; out vec2 f_uv;\n"
        "void main() { f_uv = uv; gl_Position = vec4(p, 0.0, 1.0); }\n";
    const char* fragment =
        "#version 130\nuniform sampler2D t; in vec2 f_uv; out vec4 c;\n"
        "void main() { c = texture(t, f_uv); }\n";
    GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, vertex));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, fragment));
    glBindAttribLocation(program, 0, "p");
    glBindAttribLocation(program, 1, "uv");
    glLinkProgram(program);
    glUseProgram(program);
    const unsigned char texel[4] = {40, 80, 160, 200};
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    const float quad[] = {-0.5f, -0.5f, 0, 0, 0.5f, -0.5f, 1, 0, -0.5f, 0.5f, 0, 1, 0.5f, 0.5f, 1, 1};
    GLuint vao = 0;
    GLuint vbo = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), reinterpret_cast<void*>(2 * sizeof(float)));
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish();
}

}  // namespace

int main(int argc, char** argv) {
    long long started_ns = 0;
    bool draw = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--started-ns" && i + 1 < argc) started_ns = std::atoll(argv[i + 1]);
        if (std::string(argv[i]) == "--draw") draw = true;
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
    if (draw) draw_textured_quad();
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
