// A folder's contents as a map, for writing a tree in one go and comparing one.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kestro::test {

// Relative path -> content; folders appear with a trailing "/" and no content.
using Tree = std::map<std::string, std::string>;

// Every file and folder under `root`; empty when `root` is not a folder.
Tree read_tree(const std::filesystem::path& root);
// Only the files under `root`, without their folders.
Tree read_files(const std::filesystem::path& root);

// Creates `root` and every entry of `tree` in it (parent folders included).
void write_tree(const std::filesystem::path& root, const Tree& tree);

// Names the entries that differ instead of printing whole trees.
::testing::AssertionResult same_tree(const Tree& actual, const Tree& expected);

}  // namespace kestro::test

#define EXPECT_TREE(dir, expected) EXPECT_TRUE(::kestro::test::same_tree(::kestro::test::read_tree(dir), expected))
