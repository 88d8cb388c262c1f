/*
 * Exercises a column of rows of differing lengths by turning it into nested vectors and back.
 * column_of builds a column by appending, rows_of reads it back by index, and the tests compare
 * the two forms. Empty rows, growth, a column used as its own source, and equality get the closest
 * attention, since row boundaries are easily lost there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tavelin/ragged.hpp"

namespace tavelin {
namespace {

using Rows = std::vector<std::vector<int>>;

std::vector<int> vector_of(std::span<const int> row) { return {row.begin(), row.end()}; }

Rows rows_of(const RaggedColumn<int>& column) {
    Rows rows;
    for (std::size_t r = 0; r < column.size(); ++r) rows.push_back(vector_of(column[r]));
    return rows;
}

RaggedColumn<int> column_of(const Rows& rows) {
    RaggedColumn<int> column;
    for (const auto& row : rows) column.append(row);
    return column;
}

TEST(RaggedColumn, RowsOfAnyLengthComeBackAsAppended) {
    const Rows rows = {{}, {1, 2, 3}, {4}, {}, {}, {5, 6}, {}};
    RaggedColumn<int> column;
    EXPECT_TRUE(column.empty());
    column.reserve(2, 3);  // less than the rows need: growing must keep them
    for (const auto& row : rows) column.append(row);
    EXPECT_FALSE(column.empty());
    ASSERT_EQ(column.size(), rows.size());
    EXPECT_EQ(rows_of(column), rows);
    // The last row appended is empty, so back() must give an empty row and not the last one that
    // has items.
    EXPECT_TRUE(column.back().empty());
    column.append(std::vector<int>{7, 8});
    EXPECT_EQ(vector_of(column.back()), (std::vector<int>{7, 8}));

    // Rows appended after clear must count from zero again; a boundary left over from before would
    // show up as an extra or misplaced row.
    column.clear();
    EXPECT_TRUE(column.empty());
    column.append(std::vector<int>{9});
    EXPECT_EQ(rows_of(column), (Rows{{9}}));
}

// A row of the column itself, appended while the buffer has to grow.
TEST(RaggedColumn, AppendingItsOwnRow) {
    RaggedColumn<int> column = column_of({{1, 2}, {3, 4, 5}});
    for (int k = 0; k < 6; ++k) column.append(column[1]);
    Rows expected = {{1, 2}};
    // Seven copies are expected: the original row and the six appended.
    for (int k = 0; k < 7; ++k) expected.push_back({3, 4, 5});
    EXPECT_EQ(rows_of(column), expected);
}

TEST(RaggedColumn, ExtendShiftsTheRowsOfTheOther) {
    RaggedColumn<int> column = column_of({{1}, {}, {2, 3}});
    // The boundaries of the second column count from its own start. Here three items are already
    // held, so its row {4, 5} has to begin at item 3.
    column.extend(column_of({{4, 5}, {}, {6}}));
    EXPECT_EQ(rows_of(column), (Rows{{1}, {}, {2, 3}, {4, 5}, {}, {6}}));
    column.extend(RaggedColumn<int>{});
    EXPECT_EQ(column.size(), 6u);
    // Source and target are the same object, so the rows to add must be those present at the
    // start: 6 rows become 12.
    column.extend(column);
    EXPECT_EQ(rows_of(column),
              (Rows{{1}, {}, {2, 3}, {4, 5}, {}, {6}, {1}, {}, {2, 3}, {4, 5}, {}, {6}}));

    RaggedColumn<int> empty;
    empty.extend(column_of({{7}, {8, 9}}));
    EXPECT_EQ(empty, column_of({{7}, {8, 9}}));
}

TEST(RaggedColumn, EqualMeansSameRowsNotSameItems) {
    const RaggedColumn<int> column = column_of({{1, 2}, {3}});
    RaggedColumn<int> reserved;
    reserved.reserve(100, 100);
    reserved.append(std::vector<int>{1, 2});
    reserved.append(std::vector<int>{3});
    EXPECT_EQ(column, reserved);
    // Both columns hold the items 1, 2, 3 in two rows; they differ only in where the first row
    // ends.
    EXPECT_NE(column, column_of({{1}, {2, 3}}));
    EXPECT_NE(column, column_of({{1, 2}, {3}, {}}));
    EXPECT_NE(column, column_of({{1, 2}, {4}}));
    // No rows and one empty row hold the same items, none, but differ in row count.
    EXPECT_NE(column_of({}), column_of({{}}));
}

}  // namespace
}  // namespace tavelin
