// Sequence reading, whole-sequence prediction, the production scan against
// the literal one, and streams, on arbitrary bytes.
//
// Input layout: byte 0 picks maxdn, byte 1 mindn, byte 2 the threshold, wrap,
// whether the rest is mapped onto the alphabet and whether the literal scan
// takes part, bytes 3-4 the stream's chunk size and how it is drained; the
// rest is the sequence. With the literal scan maxdn is 1..10, so that the
// exhaustive side stays quick; without it 1..48, which reaches the production
// scan's paths for long windows, checked against itself: whole, split,
// streamed and one position at a time.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/iterator.hpp"
#include "tavelin/predictor/predictor.hpp"

using namespace tavelin;

namespace {

constexpr std::size_t MAX_SEQUENCE = 256;
constexpr std::size_t HEADER = 5;

// Around the scores that real windows reach (median about 0.4, one in ten
// above 4 to 10, runs of CG near 9.4e5): all rows, some, none.
constexpr double THRESHOLDS[8] = {
    0.0, -0.0, 0.4, 1.0, 4.0, 10.0, 941000.0, std::numeric_limits<double>::infinity()};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_scan: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

template <class T>
bool same_items(std::span<const T> a, std::span<const T> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same_rows(const Prediction& a, const Prediction& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a.start[r] != b.start[r] || a.end[r] != b.end[r] ||
            !same_bits(a.tvscore[r], b.tvscore[r]) || !same_items(a.sequence[r], b.sequence[r]) ||
            !same_items(a.conformation[r], b.conformation[r])) {
            std::fprintf(stderr, "first difference at row %zu (start %llu)\n", r,
                         static_cast<unsigned long long>(a.start[r]));
            return false;
        }
    }
    return true;
}

void append(Prediction& to, Prediction&& from) {
    for (std::size_t r = 0; r < from.size(); ++r) {
        to.start.push_back(from.start[r]);
        to.end.push_back(from.end[r]);
        to.tvscore.push_back(from.tvscore[r]);
        to.sequence.append(from.sequence[r]);
        to.conformation.append(from.conformation[r]);
    }
}

// The record's invariants, with the rows' windows checked against the input.
void check_record(const Prediction& p, const Engine& engine, const Input& input,
                  std::uint64_t first, std::uint64_t last) {
    const std::size_t rows = p.start.size();
    check(p.end.size() == rows && p.tvscore.size() == rows && p.sequence.size() == rows &&
              p.conformation.size() == rows,
          "columns of different lengths");
    const auto& nucleotides = input.nucleotides();
    const double empty_score = score_from_linking(50.0);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint64_t s = p.start[r];
        const std::uint64_t e = p.end[r];
        check(s >= first && s < last, "start outside the scanned positions");
        check(s < input.positions(), "start not below positions");
        if (r > 0) check(p.start[r - 1] < s, "starts not strictly increasing");
        check(e >= s && (e - s) % 2 == 0, "end - start negative or odd");
        const std::uint64_t length = (e - s) / 2;
        check(length == 0 || (length >= engine.mindn && length <= engine.maxdn),
              "window length outside mindn..maxdn");
        check(p.sequence[r].size() == e - s, "sequence length is not end - start");
        check(p.conformation[r].size() == length, "conformation length is not the window's");
        check(e <= nucleotides.size(), "window runs past the nucleotides");
        for (std::uint64_t i = s; i < e; ++i) {
            check(p.sequence[r][i - s] == nucleotides[i], "row sequence is not the window");
        }
        const double score = p.tvscore[r];
        check(score > 0.0 && score < std::numeric_limits<double>::infinity(),
              "score not positive and finite");
        check(!(engine.threshold > score), "row below the threshold");
        if (length == 0) check(same_bits(score, empty_score), "empty window with another score");
    }
    // Every score is positive, so a zero threshold keeps every position.
    if (engine.threshold == 0.0) check(rows == last - first, "threshold 0 dropped a position");
}

std::optional<std::size_t> first_invalid(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!nucleotide_from_byte(bytes[i])) return i;
    }
    return std::nullopt;
}

void check_input(const Input& input, std::span<const std::uint8_t> bytes, const Engine& engine) {
    const std::uint64_t length = bytes.size();
    const std::uint64_t k = engine.context - 1;
    const auto& nucleotides = input.nucleotides();
    std::uint64_t positions;
    if (!engine.wrap) positions = length > k ? length - k : 0;
    else positions = length;
    check(input.positions() == positions, "wrong number of positions");
    if (positions > 0) check(nucleotides.size() == positions + k, "array not positions + context - 1");
    else check(nucleotides.size() == length, "short input changed by reading");
    for (std::size_t i = 0; i < nucleotides.size(); ++i) {
        check(nucleotides[i] == *nucleotide_from_byte(bytes[i % length]),
              "nucleotide is not the byte read (or its circular copy)");
    }
    if (positions > 0) {
        check(input.span(0, positions).size() == nucleotides.size(), "span(0, positions) not whole");
    }
}

// Drains a stream: ordinary requests, switching to consume() after `switch_at`
// chunks; the chunks must tile the positions.
Prediction drain(Stream& stream, std::uint64_t positions, std::uint64_t chunk,
                 std::uint64_t switch_at, const Engine& engine, const Input& input) {
    Prediction all;
    std::uint64_t cursor = 0;
    for (std::uint64_t n = 0;; ++n) {
        if (n == switch_at && cursor < positions) {
            auto rest = stream.consume();
            check(rest.has_value(), "consume failed with positions left");
            check_record(*rest, engine, input, cursor, positions);
            append(all, std::move(*rest));
            cursor = positions;
            continue;
        }
        auto out = stream.next_chunk();
        check(out.has_value(), "next_chunk failed");
        if (!*out) break;
        check(cursor < positions, "chunk after the last position");
        const std::uint64_t stop = cursor + std::min(chunk, positions - cursor);
        check_record(**out, engine, input, cursor, stop);
        append(all, std::move(**out));
        cursor = stop;
    }
    check(cursor == positions, "stream ended early");
    auto again = stream.next_chunk();
    check(again.has_value() && !*again, "drained stream did not stay at its end");
    auto rest = stream.consume();
    check(!rest && rest.error().kind() == ErrorKind::NoPredictionsLeft,
          "consume on a drained stream did not report NoPredictionsLeft");
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) return 0;
    // Long windows are slow to scan: one input in four.
    const bool oracle = (data[2] & 96) != 96;
    const std::uint64_t maxdn = 1 + data[0] % (oracle ? 10 : 48);
    const std::uint64_t mindn = 1 + data[1] % maxdn;
    const double threshold = THRESHOLDS[data[2] & 7];
    const bool wrap = data[2] & 8;
    const bool mapped = data[2] & 16;
    const std::uint64_t chunk = 1 + data[3] % 64;
    const std::uint64_t switch_at = data[4] % 4;

    // Long windows cost the production scan more, so their sequences are shorter.
    const std::size_t longest = oracle ? MAX_SEQUENCE : MAX_SEQUENCE / 4;
    std::vector<std::uint8_t> bytes(data + HEADER, data + std::min(size, HEADER + longest));
    if (mapped) {
        static constexpr char ALPHABET[] = "ACGTNacgtn";
        for (auto& b : bytes) b = static_cast<std::uint8_t>(ALPHABET[b % 10]);
    }

    auto engine = Engine::create(mindn, maxdn, threshold, wrap);
    check(engine.has_value(), "valid parameters refused");

    MemorySource whole_source(bytes);
    auto whole = engine->predict(whole_source);
    MemorySource input_source(bytes);
    auto input = Input::create(input_source, engine->context, engine->wrap);
    MemorySource stream_source(bytes);
    auto stream = Stream::create(*engine, stream_source, chunk);

    const auto invalid = first_invalid(bytes);
    if (invalid) {
        for (const Error* e : {whole ? nullptr : &whole.error(), input ? nullptr : &input.error(),
                               stream ? nullptr : &stream.error()}) {
            check(e != nullptr, "invalid byte accepted");
            const auto* bad = e->get<errors::InvalidNucleotide>();
            check(bad != nullptr, "invalid byte reported as another kind");
            check(bad->byte == bytes[*invalid], "not the first invalid byte");
        }
        return 0;
    }
    check(whole && input && stream, "valid sequence refused");
    check_input(*input, bytes, *engine);

    const std::uint64_t positions = input->positions();
    check_record(*whole, *engine, *input, 0, positions);
    if (positions == 0) check(whole->size() == 0, "rows without positions");

    // Production scan against the literal one, on separate predictors, and
    // again in two calls on one predictor split where the input says.
    const auto span = input->span(0, positions);
    Predictor fast = Predictor::create();
    Prediction production = fast.predict(*engine, span, 0, positions);
    if (oracle) {
        Prediction literal = Predictor::create().predict_literal(*engine, span, 0, positions);
        check(same_rows(production, literal), "production scan differs from the literal scan");
    } else {
        // No position may depend on what the predictor scanned before it:
        // every fifth one again on a fresh predictor, alone.
        for (std::uint64_t i = data[4] % 5; i < positions; i += 5) {
            Prediction alone = Predictor::create().predict(*engine, input->span(i, i + 1), i, i + 1);
            const auto at = std::lower_bound(production.start.begin(), production.start.end(), i);
            Prediction row;
            if (at != production.start.end() && *at == i) {
                const std::size_t r = at - production.start.begin();
                row.start = {production.start[r]};
                row.end = {production.end[r]};
                row.tvscore = {production.tvscore[r]};
                row.sequence.append(production.sequence[r]);
                row.conformation.append(production.conformation[r]);
            }
            check(same_rows(alone, row), "a position scanned alone differs");
        }
    }
    check(same_rows(production, *whole), "Engine::predict differs from the scan");

    const std::uint64_t split = positions == 0 ? 0 : data[3] % (positions + 1);
    Prediction halves = fast.predict(*engine, input->span(0, split), 0, split);
    append(halves, fast.predict(*engine, input->span(split, positions), split, positions));
    check(same_rows(halves, production), "a split scan on one predictor differs");

    Prediction streamed = drain(**stream, positions, chunk, switch_at, *engine, *input);
    check(same_rows(streamed, production), "concatenated chunks differ from the whole prediction");
    return 0;
}
