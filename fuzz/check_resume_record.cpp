// Resume record: any file beside a partial download either reads as a record or
// as none; a record read writes back to a file that reads as the same record,
// the write leaves nothing else behind, and discarding removes both files.
#include "checks.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "download/resume_record.hpp"
#include "scratch.hpp"

namespace kestro::fuzz {

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that two writes can be compared byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::optional<std::string> check_resume_record(std::span<const std::uint8_t> input) {
    Scratch scratch;
    const fs::path partial = scratch.dest() / "KestroLauncher-6.0.0.zip";
    {
        // The stream lives in its own block: leaving it closes the file, so the bytes are on disk
        // before the record is read. Only the record is created here, not the partial download
        // itself.
        std::ofstream out(download::resume_record_path(partial), std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        if (!out) return std::nullopt;
    }
    auto record = download::read_resume_record(partial);
    if (!record) return std::nullopt;

    // A second name keeps the rewritten record apart from the input's file, which stays in the
    // folder and is counted below.
    const fs::path again = scratch.dest() / "again.zip";
    if (!download::write_resume_record(again, *record)) return "a record that was read cannot be written";
    auto reread = download::read_resume_record(again);
    if (!reread)
        return fmt::format("the written record does not read:\n{}", file_text(download::resume_record_path(again)));
    if (!(*reread == *record))
        return fmt::format("the record changed in a write and read:\n{}",
                           file_text(download::resume_record_path(again)));
    std::string written = file_text(download::resume_record_path(again));
    // Writes over the existing record, so replacing a file is tested as well as creating one.
    if (!download::write_resume_record(again, *reread)) return "a record that was read back cannot be written";
    if (file_text(download::resume_record_path(again)) != written) return "a second write gives other bytes";

    // The two entries are the input's record and the one for again.zip. A temporary file left by
    // either write would make it three.
    auto entries = std::distance(fs::directory_iterator(scratch.dest()), fs::directory_iterator());
    if (entries != 2) return fmt::format("writing a record left {} files in the folder, 2 expected", entries);

    // The temporary stream closes at the end of this statement, so the partial file exists before
    // it is discarded. again.zip never gets one, which also tests discarding a record that stands
    // alone.
    std::ofstream(partial) << "partial";
    download::discard_partial_download(partial);
    download::discard_partial_download(again);
    if (!fs::is_empty(scratch.dest())) return "discarding the partial downloads left files behind";
    if (auto out = scratch.outside_destination()) return fmt::format("wrote {} outside the folder", out->string());
    return std::nullopt;
}

}  // namespace kestro::fuzz
