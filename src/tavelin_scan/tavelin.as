table tavelinWindows
"Z-DNA-prone windows"
(
string chrom;        "Record name"
uint chromStart;     "Start, 0-based"
uint chromEnd;       "End, exclusive"
string name;         "Best window, 1-based inclusive: record:first-last"
uint score;          "100 x log10(tvscore), rounded, 0 to 1000"
char[1] strand;      "Always ."
uint thickStart;     "Start of the best window's part in this interval"
uint thickEnd;       "End of the best window's part in this interval"
uint reserved;       "itemRgb: a shade of the score"
double tvscore;      "The best window's score at full precision"
uint windowStart;    "The best window's start, 0-based, as scanned"
uint windowEnd;      "The best window's end, exclusive, as scanned (past the record's length across the origin of a circular record)"
lstring sequence;    "The best window's nucleotides"
lstring conformation; "The best window's conformation, AS or SA per dinucleotide"
)
