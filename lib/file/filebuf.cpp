/* filebuf.cpp - file buffer.
 *
 * Every reader bounds its scan by maxLineLen from where it started; the
 * refill guarantees that many bytes ahead unless the source is done, so a
 * reader never has to refill in the middle of a scan. */
#include "file/filebuf.h"

#include "debug/print.h"

#include <cstring>
#include <new>

namespace {

void check(const FBUF *f)
{
    ASSERT(f != NULL);
    ASSERT(f->magic == FB_MAGIC);
}

bool is_eol(char c) { return c == '\r' || c == '\n'; }

bool is_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

/* Tops up the free part of the window from the source. */
void fill(FBUF *f)
{
    if (!f->buffer) {
        f->buffer.reset(new (std::nothrow) char[static_cast<size_t>(f->bufSize)]);
        ASSERT(f->buffer != NULL);
    }
    int want = f->bufSize - f->bytes;
    int got = 0;
    if (f->file) {
        got = static_cast<int>(std::fread(f->buffer.get() + f->bytes, 1, static_cast<size_t>(want), f->file));
    } else {
        int left = f->textLen - f->textPos;
        got = left < want ? left : want;
        if (got > 0)
            std::memcpy(f->buffer.get() + f->bytes, f->text + f->textPos, static_cast<size_t>(got));
        f->textPos += got;
    }
    f->bytes += got;
    /* A short read is the end of the source. */
    if (f->bytes < f->bufSize)
        f->exhausted = true;
}

/* Slides the window when fewer than maxLineLen bytes lie ahead. */
void refill(FBUF *f)
{
    if (f->pos <= f->bytes - f->maxLineLen || f->exhausted)
        return;
    std::memmove(f->buffer.get(), f->buffer.get() + f->pos, static_cast<size_t>(f->bytes - f->pos));
    f->offset += static_cast<uint32_t>(f->pos);
    f->bytes -= f->pos;
    f->pos = 0;
    fill(f);
}

/* Empties the window as if the source began at offset. */
void restart(FBUF *f, uint32_t offset)
{
    f->offset = offset;
    f->bytes = 0;
    f->pos = 0;
    f->exhausted = false;
    fill(f);
}

FBUF *create(FILE *file, const char *text, int maxLineLen, int bufSize)
{
    ASSERT(maxLineLen < bufSize);
    FBUF *f = new (std::nothrow) FBUF{};
    ASSERT(f != NULL);
    f->magic = FB_MAGIC;
    f->maxLineLen = maxLineLen;
    f->bufSize = bufSize;
    f->file = file;
    f->text = text;
    f->textLen = text ? static_cast<int>(std::strlen(text)) : 0;
    restart(f, 0);
    return f;
}

/* End of the current line from pos: the first CR or LF, the limit or the data end. */
int line_length(const FBUF *f)
{
    int limit = f->maxLineLen - 2;
    int n = 0;
    while (n < limit && f->pos + n < f->bytes && !is_eol(f->buffer[f->pos + n]))
        n++;
    return n;
}

/* Consumes one CR, then one LF, when present. */
void take_terminator(FBUF *f)
{
    if (f->pos < f->bytes && f->buffer[f->pos] == '\r')
        f->pos++;
    if (f->pos < f->bytes && f->buffer[f->pos] == '\n')
        f->pos++;
}

} // namespace

FBUF *FB_Open(FILE *file, int maxLineLen, int bufSize)
{
    ASSERT(file != NULL);
    return create(file, nullptr, maxLineLen, bufSize);
}

FBUF *FB_OpenRam(const char *text, int maxLineLen, int bufSize)
{
    return create(nullptr, text ? text : "", maxLineLen, bufSize);
}

void FB_Close(FBUF *f)
{
    check(f);
    f->magic = FB_RELEASED;
    f->buffer.reset();
    delete f;
}

int FB_Rewind(FBUF *f)
{
    check(f);
    if (f->file) {
        if (std::fseek(f->file, 0, SEEK_SET) != 0)
            return 0;
    } else {
        f->textPos = 0;
    }
    restart(f, 0);
    return 1;
}

int FB_Seek(FBUF *f, long offset)
{
    check(f);
    if (offset < 0)
        return 0;
    if (f->file) {
        if (std::fseek(f->file, offset, SEEK_SET) != 0) {
            std::perror("fseek fails");
            return 0;
        }
    } else {
        if (offset >= f->textLen)
            return 0;
        f->textPos = static_cast<int>(offset);
    }
    restart(f, static_cast<uint32_t>(offset));
    return 1;
}

long FB_Tell(FBUF *f)
{
    check(f);
    return static_cast<long>(f->offset) + f->pos;
}

int FB_Eof(FBUF *f)
{
    check(f);
    /* A reader may stop exactly at the window end while the source still
     * has data; look ahead before answering. */
    refill(f);
    return f->pos >= f->bytes ? 1 : 0;
}

char FB_GetChar(FBUF *f)
{
    check(f);
    refill(f);
    ASSERT(f->pos < f->bytes);
    return f->buffer[f->pos++];
}

char *FB_GetLine(FBUF *f, int *len)
{
    check(f);
    refill(f);
    char *line = f->buffer.get() + f->pos;
    int start = f->pos;
    f->pos += line_length(f);
    take_terminator(f);
    if (len)
        *len = f->pos - start;
    return line;
}

char *FB_ReadLine(FBUF *f, int *len, int skipBlank)
{
    check(f);
    refill(f);
    char *line = f->buffer.get() + f->pos;
    int start = f->pos;
    int n = line_length(f);
    f->pos += n;
    take_terminator(f);
    if (skipBlank) {
        while (f->pos < f->bytes && f->pos - start < f->maxLineLen && is_eol(f->buffer[f->pos]))
            f->pos++;
    }
    if (len)
        *len = n;
    return line;
}

char *FB_PeekLine(FBUF *f, int *len, int skipBlank)
{
    check(f);
    refill(f); /* the window must not slide between here and the restore */
    int saved = f->pos;
    char *line = FB_ReadLine(f, len, skipBlank);
    f->pos = saved;
    return line;
}

void FB_SkipToWord(FBUF *f)
{
    check(f);
    refill(f);
    int end = f->pos + f->maxLineLen;
    while (f->pos < f->bytes && f->pos < end && !is_word_char(f->buffer[f->pos]))
        f->pos++;
}

char *FB_GetWord(FBUF *f, int *len)
{
    FB_SkipToWord(f);
    refill(f);
    char *word = f->buffer.get() + f->pos;
    int start = f->pos;
    int end = f->pos + f->maxLineLen;
    while (f->pos < f->bytes && f->pos < end && is_word_char(f->buffer[f->pos]))
        f->pos++;
    if (len)
        *len = f->pos - start;
    return word;
}

char *FB_Find(FBUF *f, const char *str)
{
    check(f);
    ASSERT(str != NULL);
    int n = static_cast<int>(std::strlen(str));
    for (;;) {
        refill(f);
        if (f->pos >= f->bytes)
            return nullptr;
        if (f->pos + n <= f->bytes && std::memcmp(f->buffer.get() + f->pos, str, static_cast<size_t>(n)) == 0) {
            f->pos += n;
            return f->buffer.get() + f->pos;
        }
        f->pos++;
    }
}

void FB_SkipTo(FBUF *f, char c)
{
    check(f);
    refill(f);
    int end = f->pos + f->maxLineLen;
    while (f->pos < f->bytes && f->pos < end && f->buffer[f->pos] != c)
        f->pos++;
}
