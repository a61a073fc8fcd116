/* filebuf.h - file buffer: a sliding read window over a file or a text.
 *
 * The XML parser and the web server read through it. The window holds
 * bufSize bytes; before every read it is refilled whenever fewer than
 * maxLineLen bytes lie ahead, so a reader can always look maxLineLen bytes
 * forward without touching the source. Lines longer than maxLineLen - 2
 * (tokens longer than maxLineLen) are therefore delivered in pieces.
 *
 * Reader results point into the window, are not NUL-terminated and stay
 * valid only until the next operation on the buffer. Out-lengths may be
 * nullptr when the caller does not need them. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

inline constexpr uint32_t FB_MAGIC = 0xFEE1;
inline constexpr uint32_t FB_RELEASED = 0xDEADBEEF;

struct FBUF {
    uint32_t offset;   /* source offset of window[0] */
    uint32_t magic;    /* FB_MAGIC while open */
    int maxLineLen;    /* longest line or token one read may take */
    std::unique_ptr<char[]> buffer; /* the window, bufSize bytes */
    int bufSize;
    int bytes;         /* valid bytes in the window */
    int pos;           /* read position, 0 <= pos <= bytes */
    bool exhausted;    /* the source has delivered its last byte */
    FILE *file;        /* file source, not owned */
    const char *text;  /* memory source, not copied */
    int textLen;
    int textPos;
};

/* A window over an open file (the caller closes the file). */
FBUF *FB_Open(FILE *file, int maxLineLen, int bufSize);
/* A window over a NUL-terminated text that must outlive the buffer. */
FBUF *FB_OpenRam(const char *text, int maxLineLen, int bufSize);
void FB_Close(FBUF *f);

int FB_Rewind(FBUF *f);
int FB_Seek(FBUF *f, long offset);
long FB_Tell(FBUF *f);
int FB_Eof(FBUF *f);

/* The next byte; reading past the end is a programming error. */
char FB_GetChar(FBUF *f);
/* The next line with its terminator; *len counts the terminator bytes. */
char *FB_GetLine(FBUF *f, int *len);
/* The next line without its terminator; with skipBlank the blank lines
 * after it are consumed as well. */
char *FB_ReadLine(FBUF *f, int *len, int skipBlank);
/* FB_ReadLine without moving the read position. */
char *FB_PeekLine(FBUF *f, int *len, int skipBlank);

/* Advances to the next letter, digit or underscore. */
void FB_SkipToWord(FBUF *f);
/* The next run of letters, digits and underscores. */
char *FB_GetWord(FBUF *f, int *len);
/* Advances to just after the next occurrence of str and returns that
 * position; nullptr (window at its end) when str does not occur. str must
 * not be longer than maxLineLen. */
char *FB_Find(FBUF *f, const char *str);
/* Advances to the next occurrence of c, leaving it unread. */
void FB_SkipTo(FBUF *f, char c);
