/*
 * Reads a video's date, pixel size, orientation, duration and camera texts, trying the MOV/MP4
 * atom reader first and falling back to running FFmpeg with "-i" when the atoms give no usable
 * size. The FFmpeg lines are matched against fixed labels, with small helpers that trim and slice
 * UTF-16 views without copying; text is copied into zero-filled fixed arrays only where a number
 * parser needs a terminated string. GrabVideoFrame reuses the same argument prefix, has FFmpeg
 * write the first frame to a temporary JPEG, then decodes it with the caller's cancel test passed
 * to the decoder.
 */
#include "library/video_probe.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "foundation/byte_buffer.h"
#include "foundation/convert.h"
#include "foundation/streams.h"
#include "imaging/jpeg_codec.h"
#include "library/app_environment.h"
#include "library/ffmpeg_runner.h"
#include "library/limits.h"

namespace {

using View = std::u16string_view;

// Labels are matched as substrings anywhere in a line, so their padding must match FFmpeg's output
// exactly; a line spaced differently is not recognised.
constexpr char16_t kDateLabel[] = u"    date            : ";
constexpr char16_t kDurationLabel[] = u"  Duration: ";
constexpr char16_t kMakeLabel[] = u"    make            : ";
constexpr char16_t kModelLabel[] = u"    model           : ";
constexpr char16_t kEncoderLabel[] = u"    encoder         : ";
constexpr char16_t kLocationLabel[] = u"    location        : ";
constexpr char16_t kCreationLabel[] = u"    creation_time   : ";
constexpr char16_t kRotateLabel[] = u"      rotate          : ";
// FFmpeg 5 and later print the rotation as side data, counter-clockwise.
constexpr char16_t kDisplayMatrixLabel[] = u"displaymatrix: rotation of ";
// FFmpeg indents input streams by two blanks, older ones by four: any indentation counts.
constexpr char16_t kStreamLabel[] = u"Stream #";
constexpr char16_t kVideoLabel[] = u": Video: ";
// Two digits each for hours, minutes, seconds and centiseconds plus separators at offsets 2, 5 and
// 8.
constexpr int32_t kDurationTextLength = 11;  // HH:MM:SS.CC
constexpr int32_t kDegreesPerTurn = 360;
// A grabbed frame is one JPEG; anything larger than this is not one.
constexpr int64_t kMaxFrameBytes = 64 * 1024 * 1024;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The result views the same characters; nothing is copied.
View Trim(View v) {
    while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
    return v;
}

// The text after the label when the line holds it.
bool ValueAfter(View line, View label, View* value) {
    // Only the first occurrence counts, and the value after it is returned untrimmed.
    size_t at = line.find(label);
    if (at == View::npos) return false;
    *value = line.substr(at + label.size());
    return true;
}

QZString ToQZ(View v) { return QZString(v.data(), int32_t(v.size())); }

QZStringA ToUtf8(View v) {
    QZStringA out;
    out.AssignUtf8FromWide(v.data(), int32_t(v.size()));
    return out;
}

// An unsigned number of exactly the given characters (a blank or '+' may stand before it).
bool ParseExactly(View v, uint32_t* out) {
    // Seven characters at most, so the zeroed last slot stays a terminator; success needs the
    // parser to consume every character, so "1x" fails.
    char16_t text[8] = {};
    if (v.size() >= std::size(text)) return false;
    v.copy(text, v.size());
    return QZParseUInt32W(text, out) == int(v.size());
}

// A signed whole number that is the whole value.
bool ParseWholeInt(View v, int32_t* out) {
    v = Trim(v);
    // Eleven characters fit a sign and ten digits, the longest int32 text, and leave text
    // zero-terminated.
    if (v.empty() || v.size() > 11) return false;
    char16_t text[16] = {};
    v.copy(text, v.size());
    return QZParseInt32W(text, out) == int(v.size());
}

// The clockwise rotation of "rotation of -90.00 degrees" (the matrix turns counter-clockwise).
bool ParseDisplayMatrix(View v, int64_t* degrees) {
    v = Trim(v);
    char text[32] = {};
    size_t n = 0;
    // Copies ASCII up to the first blank, so " degrees" is cut off; n + 1 < 32 keeps a terminating
    // zero for strtod.
    while (n < v.size() && n + 1 < sizeof(text) && v[n] < 0x80 && v[n] != u' ') {
        text[n] = char(v[n]);
        ++n;
    }
    if (n == 0) return false;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // end must reach the last copied character, so "90x" fails; the 1e6 bound keeps llround in
    // range.
    if (end != text + n || !std::isfinite(value) || std::fabs(value) > 1e6) return false;
    // Unary minus applies before %, and C++ keeps the dividend's sign: "90.00" gives -90 % 360 =
    // -90, turned into 270; "-90.00" gives 90, which maps to orientation 6.
    int64_t turned = -std::llround(value) % kDegreesPerTurn;
    *degrees = turned < 0 ? turned + kDegreesPerTurn : turned;
    return true;
}

bool InSizeRange(int64_t v) { return v >= 1 && v <= kFileAssetMaxDimension; }

// Adapts the caller's cancel function to the decoder's progress signature; a null cancel never
// cancels.
struct CancelThunk {
    QZCancelFunction cancel;
    const void* argument;
    static bool Ask(void* self) {
        auto* t = static_cast<CancelThunk*>(self);
        return t->cancel && t->cancel(t->argument);
    }
};

QZString FileArgument(const QZString& path) {
    // The "file:" protocol makes FFmpeg take the rest as a file name, whatever it starts with or
    // holds (a ':' would otherwise name a protocol).
    QZString out(u"file:");
    out.Append(path);
    return out;
}

// Shared prefix: GrabVideoFrame appends its output options after these.
QZArray<QZString> DescribeArguments(const QZString& path) {
    QZArray<QZString> args;
    // FFmpeg would turn a rotated video's frame itself; the asset's orientation already says how
    // to show it, so the frame is taken as stored.
    for (const char16_t* word : {u"-hide_banner", u"-nostdin", u"-noautorotate", u"-i"}) args.Add(QZString(word));
    args.Add(FileArgument(path));
    return args;
}

}  // namespace

// Only exact values map, so -90 or 360 yield fallback; callers normalise into 0..359 first where
// needed.
int32_t OrientationOfRotation(int64_t degrees, int32_t fallback) {
    switch (degrees) {
        case 0: return 1;
        case 90: return 6;
        case 180: return 3;
        case 270: return 8;
        default: return fallback;
    }
}

bool ParseFfmpegDuration(const char16_t* text, int32_t length, uint32_t* ms) {
    if (!text || length < kDurationTextLength) return false;
    View v(text, size_t(length));
    // Example "00:01:02.50": h 0, m 1, s 2, cs 50, giving ((0*60+1)*60+2)*1000+500 = 62500 ms.
    if (v[2] != u':' || v[5] != u':' || v[8] != u'.') return false;
    uint32_t h, m, s, cs;
    if (!ParseExactly(v.substr(0, 2), &h) || !ParseExactly(v.substr(3, 2), &m) || !ParseExactly(v.substr(6, 2), &s) ||
        !ParseExactly(v.substr(9, 2), &cs))
        return false;
    // Hours are not capped, but two digits bound them at 99, about 356 million ms, well inside
    // uint32.
    if (m > 59 || s > 59) return false;
    *ms = ((h * 60 + m) * 60 + s) * 1000 + cs * 10;
    return true;
}

bool ParseFfmpegStreamSize(const char16_t* text, int32_t length, int32_t* width, int32_t* height) {
    View line(text, size_t(length));
    size_t stream = line.find(kStreamLabel);
    if (stream == View::npos) return false;
    // ": Video: " is searched only after "Stream #", so a stray earlier occurrence is not taken.
    size_t video = line.find(kVideoLabel, stream);
    if (video == View::npos) return false;
    View rest = line.substr(video + View(kVideoLabel).size());
    // The third part, commas inside "(tv, bt709)" or "[SAR 1:1 DAR 16:9]" not counted.
    int depth = 0, part = 0;
    size_t start = 0, end = rest.size();
    for (size_t i = 0; i < rest.size(); ++i) {
        char16_t c = rest[i];
        if (c == u'(' || c == u'[') ++depth;
        else if ((c == u')' || c == u']') && depth > 0) --depth;
        else if (c == u',' && depth == 0) {
            ++part;
            if (part == 2) start = i + 1;
            if (part == 3) {
                end = i;
                break;
            }
        }
    }
    // Fewer than two top-level commas means there is no third part.
    if (part < 2) return false;
    View size = Trim(rest.substr(start, end - start));
    size_t x = size.find(u'x');
    // x at 0 refuses a size like "x1080" with no width.
    if (x == View::npos || x == 0) return false;
    char16_t digits[16] = {};
    // The width may use at most 15 characters so digits keeps a zero terminator.
    if (x >= std::size(digits)) return false;
    size.copy(digits, x);
    uint32_t w = 0, h = 0;
    // A leading digit is required, so a blank or '+' the parser might accept is refused.
    if (digits[0] < u'0' || digits[0] > u'9' || QZParseUInt32W(digits, &w) != int(x)) return false;
    // At most 15 characters are taken, so tail always ends in a zero even after copying.
    View after = size.substr(x + 1, std::size(digits) - 1);
    char16_t tail[16] = {};
    after.copy(tail, after.size());
    if (tail[0] < u'0' || tail[0] > u'9') return false;
    // The height's digits end at the first character that is not one.
    size_t n = 0;
    while (n < after.size() && tail[n] >= u'0' && tail[n] <= u'9') ++n;
    // For "1080 [SAR 1:1" n is 4 and the terminator cuts tail to "1080"; n never exceeds 15, so
    // the write stays inside tail.
    tail[n] = 0;
    if (QZParseUInt32W(tail, &h) != int(n)) return false;
    // Rejects 0 and anything over the asset limit before the narrowing casts below.
    if (!InSizeRange(w) || !InSizeRange(h)) return false;
    *width = int32_t(w);
    *height = int32_t(h);
    return true;
}

bool ParseFfmpegDescription(const QZArray<QZString>& lines, QZDateTime lastWrite, VideoScanResult* out) {
    bool hasDate = false, hasDuration = false;
    QZString creationText;
    // Scanning stops as soon as both date and duration are found, so make, model, encoder or
    // location lines printed after them are not read.
    for (int32_t i = 0; i < lines.Count() && !(hasDate && hasDuration); ++i) {
        View line(lines[i].GetText(), size_t(lines[i].GetLength()));
        View value;
        if (ValueAfter(line, kDateLabel, &value)) {
            QZString text = ToQZ(Trim(value));
            // hasDate is overwritten, so a later date line that fails to parse clears an earlier
            // success.
            hasDate = ParseIsoDate(text.GetText(), &out->date, &out->utcDate);
        } else if (ValueAfter(line, kDurationLabel, &value)) {
            hasDuration = ParseFfmpegDuration(value.data(), int32_t(value.size()), &out->durationMs);
        } else if (ValueAfter(line, kMakeLabel, &value)) {
            out->make = ToUtf8(Trim(value));
        } else if (ValueAfter(line, kModelLabel, &value)) {
            out->model = ToUtf8(Trim(value));
        } else if (ValueAfter(line, kEncoderLabel, &value)) {
            out->encoder = ToUtf8(Trim(value));
        } else if (ValueAfter(line, kLocationLabel, &value)) {
            out->location = ToUtf8(Trim(value));
        } else if (ValueAfter(line, kCreationLabel, &value)) {
            creationText = ToQZ(Trim(value));
        }
    }
    // Date order: the date line, then creation_time read as UTC, then the file's last-write time.
    if (!hasDate) {
        QZDateTime utc;
        if (creationText.IsEmpty() || !ParseIsoDateUtc(creationText.GetText(), &utc)) utc = lastWrite;
        MakeZonedDate(utc, &out->date, &out->utcDate);
    }

    // Every line is scanned; the last recognised rotation wins, and a value with no EXIF code
    // keeps the previous orientation.
    out->orientation = 1;
    for (int32_t i = 0; i < lines.Count(); ++i) {
        View line(lines[i].GetText(), size_t(lines[i].GetLength()));
        View value;
        int32_t rotate;
        int64_t degrees;
        if (ValueAfter(line, kRotateLabel, &value) && ParseWholeInt(value, &rotate))
            out->orientation = OrientationOfRotation(rotate, out->orientation);
        else if (ValueAfter(line, kDisplayMatrixLabel, &value) && ParseDisplayMatrix(value, &degrees))
            out->orientation = OrientationOfRotation(degrees, out->orientation);
    }

    // The first stream line that yields a usable size wins.
    for (int32_t i = 0; i < lines.Count(); ++i) {
        if (ParseFfmpegStreamSize(lines[i].GetText(), lines[i].GetLength(), &out->width, &out->height)) break;
    }
    // Relies on out arriving with zero width and height, as VideoScanResult's defaults give.
    return out->width != 0 && out->height != 0;
}

bool ReadVideoMetadata(const QZString& path, const AppEnvironment* environment, QZCancelFunction cancel,
                       const void* cancelArg, VideoScanResult* out) {
    int64_t size = QZGetFileSize(path);
    if (size <= 0) return false;
    QZRefPtr<QZFileStream> stream(new QZFileStream());
    if (!stream->Open(path)) return false;
    QZRefPtr<QZVideoMetadata> meta(new QZVideoMetadata());
    // Atoms count only with both dimensions in range; otherwise FFmpeg is used even if the atoms
    // held a date or duration.
    bool fromAtoms = meta->ExtractMovMetadata(stream, size) && InSizeRange(meta->width) && InSizeRange(meta->height);
    // Closed before FFmpeg opens the same path.
    stream->Close();
    QZDateTime lastWrite = QZGetFileModifiedTime(path);
    if (fromAtoms) {
        // Zero ticks means the atoms held no date.
        if (meta->date.time.GetTicks() != 0) {
            out->date = meta->date;
            out->utcDate = meta->utcDate;
        } else {
            MakeZonedDate(lastWrite, &out->date, &out->utcDate);
        }
        out->width = meta->width;
        out->height = meta->height;
        out->orientation = OrientationOfRotation(meta->rotation, 1);
        // Seconds to milliseconds rounded half up: 12.3456 s gives 12346 ms; non-positive, NaN or
        // oversized values give 0.
        double ms = meta->duration * 1000 + 0.5;
        out->durationMs = ms > 0 && ms < double(UINT32_MAX) ? uint32_t(ms) : 0;
        out->make = meta->make.Trimmed();
        out->model = meta->model.Trimmed();
        out->encoder = meta->encoder.Trimmed();
        out->location = meta->location.Trimmed();
        return true;
    }
    QZArray<QZString> lines;
    if (!RunFfmpeg(environment, DescribeArguments(path), &lines, cancel, cancelArg)) return false;
    return ParseFfmpegDescription(lines, lastWrite, out);
}

QZRefPtr<QZPicture> GrabVideoFrame(const QZString& path, const AppEnvironment* environment, int32_t wantedWidth,
                                   int32_t wantedHeight, QZCancelFunction cancel, const void* cancelArg) {
    QZRefPtr<QZTempFile> temp(new QZTempFile());
    if (temp->GetPath().IsEmpty()) return nullptr;
    QZArray<QZString> args = DescribeArguments(path);
    // Encode one MJPEG frame from time 0 as an image2 file at quality 6; -y overwrites the file at
    // the temp path instead of refusing.
    for (const char16_t* word : {u"-vcodec", u"mjpeg", u"-ss", u"0", u"-vframes", u"1", u"-f", u"image2", u"-q:v", u"6", u"-y"})
        args.Add(QZString(word));
    args.Add(FileArgument(temp->GetPath()));
    QZArray<QZString> lines;
    if (!RunFfmpeg(environment, args, &lines, cancel, cancelArg)) return nullptr;

    int64_t size = QZGetFileSize(temp->GetPath());
    // The size is checked before the whole file is read into memory.
    if (size <= 0 || size > kMaxFrameBytes) return nullptr;
    QZByteBuffer jpeg;
    if (!QZReadFile(temp->GetPath(), &jpeg) || jpeg.GetSize() <= 0) return nullptr;
    // Handed to PickJpegDecodeScale; it and thunk outlive the synchronous decode because both stay
    // on this stack frame.
    int32_t wanted[2] = {wantedWidth, wantedHeight};
    CancelThunk thunk{cancel, cancelArg};
    QZJpegDecodeOptions options;
    options.fast = true;
    options.color = true;
    options.data = jpeg.GetData();
    options.size = jpeg.GetSize();
    // With both sizes 0 no scale callback is set and the frame decodes at full size.
    if (wantedWidth > 0 || wantedHeight > 0) {
        options.scaleCallback = PickJpegDecodeScale;
        options.scaleArgument = wanted;
    }
    if (cancel) {
        options.progress = CancelThunk::Ask;
        options.progressArgument = &thunk;
    }
    return QZDecodeJpeg(options);
}
