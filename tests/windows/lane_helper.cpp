// The program the Windows lane's tests start. "exit N" ends with status N;
// "hold MS" stays running for MS milliseconds (a running launcher, which Windows
// locks); anything else records its arguments after argv[0], each ended by a
// NUL, in its own path + ".args" and ends with 0. Arguments come from the wide
// command line, so what is recorded is what arrived.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "text/decimal.hpp"

int main() {
    using namespace kestro;
    const std::vector<std::string> args = platform::process_arguments();
    if (args.size() == 3 && args[1] == "exit") return static_cast<int>(text::parse_u32_decimal(args[2]).value_or(99));
    if (args.size() == 3 && args[1] == "hold") {
        std::this_thread::sleep_for(std::chrono::milliseconds(text::parse_u32_decimal(args[2]).value_or(0)));
        return 0;
    }
    std::string record;
    for (std::size_t i = 1; i < args.size(); ++i) record += args[i] + '\0';
    auto self = platform::current_executable_path();
    if (!self) return 90;
    platform::Path out = *self;
    out += L".args";
    auto file = platform::create_file_no_follow(out);
    if (!file || !file->write_all(record.data(), record.size()) || !file->close()) return 91;
    return 0;
}
