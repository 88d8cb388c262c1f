#pragma once
// The benchmarks' reader of the shared genomes: no parsing of record names,
// no checks, nothing the library's own readers would have to agree with.

#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>

// A FASTA file's letters, records end to end (a few windows straddle two
// records), without headers, line ends and blanks; a name ending in .gz is
// read through gzip. Reading stops after `limit` letters; empty if the file
// cannot be opened.
inline std::string fasta_bases(const std::string& path,
                               std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    const bool gz = path.ends_with(".gz");
    FILE* file = gz ? popen(("gzip -dc '" + path + "'").c_str(), "r")
                    : std::fopen(path.c_str(), "r");
    if (file == nullptr) return {};
    std::string bases;
    bool header = false;
    for (int c; bases.size() < limit && (c = std::fgetc(file)) != EOF;) {
        if (c == '>') header = true;
        if (c == '\n') {
            header = false;
            continue;
        }
        if (header || c == '\r' || c == ' ') continue;
        bases += static_cast<char>(c);
    }
    if (gz) {
        pclose(file);
    } else {
        std::fclose(file);
    }
    return bases;
}
