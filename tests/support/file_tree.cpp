// Reading, writing and comparing folder trees.
#include "support/file_tree.hpp"

#include "support/test_support.hpp"

namespace kestro::test {

namespace fs = std::filesystem;

namespace {

// Turns folders into sorted maps and back, so that a test can state a whole tree as one value.
// Both readers share one recursive walk and differ only in whether folders get entries; the writer
// takes the same format, and the comparison works on two maps without touching the disk.
Tree walk(const fs::path& root, bool with_folders) {
    Tree tree;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return tree;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Keys are relative to root and use forward slashes, so trees from different temporary
        // folders can compare equal.
        std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_directory()) {
            if (with_folders) tree[rel + "/"] = "";
        } else {
            tree[rel] = read_file(it->path());
        }
    }
    return tree;
}

}  // namespace

Tree read_tree(const fs::path& root) { return walk(root, true); }

Tree read_files(const fs::path& root) { return walk(root, false); }

void write_tree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [name, content] : tree) {
        if (name.ends_with("/")) {
            fs::create_directories(root / name);
        } else {
            write_file(root / name, content);
        }
    }
}

::testing::AssertionResult same_tree(const Tree& actual, const Tree& expected) {
    std::string diff;
    for (const auto& [name, content] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            diff += " missing " + name + ";";
        } else if (it->second != content) {
            diff += " different " + name + ";";
        }
    }
    // The first pass cannot see names that exist only in actual. With expected {a:1, b:2} and
    // actual {a:9, c:3} the text becomes " different a; missing b; extra c;".
    for (const auto& [name, content] : actual) {
        if (!expected.contains(name)) diff += " extra " + name + ";";
    }
    if (diff.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "trees differ:" << diff;
}

}  // namespace kestro::test
