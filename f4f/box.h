/* box.h - boxes of HDS data: box headers, sibling searches, bootstrap info.
 *
 * HDS fragments and bootstraps are ISO base media boxes: a 32-bit size, a
 * four-character type and, when the size is 1, a 64-bit size. This module
 * reads box headers, searches runs of sibling boxes, and decodes the
 * bootstrap information box (abst) with its segment run tables (asrt) and
 * fragment run tables (afrt). f4fconv uses it to find the mdat box of a
 * fragment; livemon uses it to learn which fragments a presentation has.
 *
 * Every parser reads only the bytes it is given: a string without its NUL,
 * a count or field that runs past the data fails the parse with -1. All
 * integers in boxes are unsigned big-endian.
 *
 * Unlike the rest of f4f/, which is in namespace f4f, these records and
 * functions are at global scope: livemon names them unqualified. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BoxHeader {
    char type[5];       /* four-character code, NUL-terminated */
    uint64_t totalSize; /* box length, header included */
    bool extended;      /* the 64-bit size form was used */
};

struct SegmentRunEntry {
    uint32_t FirstSegment;
    uint32_t FragmentsPerSegment;
};

struct SegmentRunTable {
    uint8_t Version;
    uint8_t Update; /* last byte of the 24-bit flags */
    uint8_t QualityEntryCount;
    std::vector<std::string> QualityEntry;
    uint32_t SegmentRunEntryCount;
    std::vector<SegmentRunEntry> SegmentRunEntries;
};

struct FragmentRunEntry {
    uint32_t FirstFragment;
    uint64_t FirstFragmentTimestamp; /* in the table's TimeScale units */
    uint32_t FragmentDuration;       /* 0: the entry marks a discontinuity */
    uint8_t DiscontinuityIndicator;  /* read only when FragmentDuration is 0 */
};

struct FragmentRunTable {
    uint8_t Version;
    uint8_t Update; /* last byte of the 24-bit flags */
    uint32_t TimeScale;
    uint8_t QualityEntryCount;
    std::vector<std::string> QualityEntry;
    uint32_t FragmentRunEntryCount;
    std::vector<FragmentRunEntry> FragmentRunEntries;
};

/* A parsed abst box. It owns its strings, tables and entries; the caller
 * value-initialises it (BootstrapInfo info{}) before parsing and releases it
 * once with FreeBootstrapInfo, whether the parse succeeded or not. After a
 * failed parse every count equals the length of its list: only complete
 * tables are kept. */
struct BootstrapInfo {
    uint8_t Version;
    uint32_t BootstrapinfoVersion;
    uint8_t Profile; /* 0: named access, else ranged access */
    bool Live;
    bool Update;
    uint32_t TimeScale;
    uint64_t CurrentMediaTime;
    uint64_t SmpteTimeCodeOffset;
    std::string MovieIdentifier;
    uint8_t ServerEntryCount;
    std::vector<std::string> ServerEntry;
    uint8_t QualityEntryCount;
    std::vector<std::string> QualityEntry;
    std::string DrmData;
    std::string MetaData;
    uint8_t SegmentRunTableCount;
    std::vector<SegmentRunTable> SegmentRunTables;
    uint8_t FragmentRunTableCount;
    std::vector<FragmentRunTable> FragmentRunTables;
};

/* Header length (8 or 16), or -1 when fewer bytes than the header needs. */
int ReadBoxHeader(const uint8_t *data, size_t available, BoxHeader *header);

/* Offset of the first box of the given type in a run of sibling boxes, or -1.
 * Prints a trace line on standard output. */
long FindTopHeader(const uint8_t *data, size_t length, const char *type);

/* Number of consecutive boxes of the given type at the start of the run.
 * Prints trace lines on standard output. */
int FindNumberOfHeaders(const uint8_t *data, size_t length, const char *type);

/* Each: bytes consumed from the start of the box header to the end of the
 * last field read, or -1. Sub-boxes are stepped over by what their fields
 * occupy, not by their declared size. */
long ParseBootstrapInfo(const uint8_t *data, size_t length, BootstrapInfo *info);
long ParseSegmentRunTable(const uint8_t *data, size_t length, SegmentRunTable *table);
long ParseFragmentRunTable(const uint8_t *data, size_t length, FragmentRunTable *table);

/* Releases everything a parse built and leaves every list empty. */
void FreeBootstrapInfo(BootstrapInfo *info);
