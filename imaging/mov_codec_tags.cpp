// Codec tag tables of the atom reader, after the published QuickTime, ISO (mp4ra), RIFF/BMP and
// WAV registries. Only the media kind and a few special cases reach the metadata, so the tables
// hold the tags met in practice rather than every registered one.
#include "imaging/mov_reader.h"

using C = MovCodecId;

// Video sample-entry tags, which ClassifyFormat tries first; a hit, exact or by letter case, marks
// the track as video. Several spellings map to one id, since only the codec id is kept: "h263",
// "s263" and "H263" all give H263. The closing {0, C::None} entry is the end marker at which both
// loops of FindMovCodecTag stop, so it must stay last and no real tag can be 0.
const MovCodecTag kMovVideoTags[] = {
    {MovTag("raw "), C::RawVideo}, {MovTag("yuv2"), C::RawVideo}, {MovTag("2vuy"), C::RawVideo},
    {MovTag("yuvs"), C::RawVideo}, {MovTag("v210"), C::RawVideo}, {MovTag("v308"), C::RawVideo},
    {MovTag("v408"), C::RawVideo}, {MovTag("v410"), C::RawVideo}, {MovTag("r210"), C::RawVideo},
    {MovTag("I420"), C::RawVideo}, {MovTag("b16g"), C::RawVideo}, {MovTag("b48r"), C::RawVideo},
    {MovTag("jpeg"), C::Mjpeg}, {MovTag("mjpa"), C::Mjpeg}, {MovTag("AVDJ"), C::Mjpeg},
    {MovTag("dmb1"), C::Mjpeg}, {MovTag("mjpb"), C::MjpegB}, {MovTag("mjp2"), C::Jpeg2000},
    {MovTag("png "), C::Png}, {MovTag("tiff"), C::Tiff}, {MovTag("gif "), C::Gif},
    {MovTag("h261"), C::H261}, {MovTag("h263"), C::H263}, {MovTag("s263"), C::H263},
    {MovTag("H263"), C::H263},
    {MovTag("mp4v"), C::Mpeg4}, {MovTag("DIVX"), C::Mpeg4}, {MovTag("XVID"), C::Mpeg4},
    {MovTag("3IV2"), C::Mpeg4},
    {MovTag("avc1"), C::H264}, {MovTag("avc2"), C::H264}, {MovTag("avc3"), C::H264},
    {MovTag("avc4"), C::H264}, {MovTag("ai5p"), C::H264}, {MovTag("ai5q"), C::H264},
    {MovTag("ai52"), C::H264}, {MovTag("ai53"), C::H264}, {MovTag("ai55"), C::H264},
    {MovTag("ai56"), C::H264}, {MovTag("ai1p"), C::H264}, {MovTag("ai1q"), C::H264},
    {MovTag("ai12"), C::H264}, {MovTag("ai13"), C::H264}, {MovTag("ai15"), C::H264},
    {MovTag("ai16"), C::H264}, {MovTag("AVin"), C::H264}, {MovTag("x264"), C::H264},
    {MovTag("dva1"), C::H264}, {MovTag("dvav"), C::H264},
    {MovTag("hvc1"), C::Hevc}, {MovTag("hev1"), C::Hevc}, {MovTag("dvhe"), C::Hevc},
    {MovTag("dvh1"), C::Hevc}, {MovTag("vvc1"), C::Vvc}, {MovTag("vvi1"), C::Vvc},
    {MovTag("av01"), C::Av1}, {MovTag("vp08"), C::Vp8}, {MovTag("vp09"), C::Vp9},
    {MovTag("mp1v"), C::Mpeg1Video}, {MovTag("m1v1"), C::Mpeg1Video}, {MovTag("m1v "), C::Mpeg1Video},
    {MovTag("mp2v"), C::Mpeg2Video}, {MovTag("m2v1"), C::Mpeg2Video}, {MovTag("hdv1"), C::Mpeg2Video},
    {MovTag("hdv2"), C::Mpeg2Video}, {MovTag("hdv3"), C::Mpeg2Video}, {MovTag("hdv5"), C::Mpeg2Video},
    {MovTag("hdv6"), C::Mpeg2Video}, {MovTag("hdv7"), C::Mpeg2Video}, {MovTag("hdv8"), C::Mpeg2Video},
    {MovTag("hdv9"), C::Mpeg2Video}, {MovTag("hdva"), C::Mpeg2Video}, {MovTag("xdv1"), C::Mpeg2Video},
    {MovTag("xdv2"), C::Mpeg2Video}, {MovTag("xdv3"), C::Mpeg2Video}, {MovTag("xdv4"), C::Mpeg2Video},
    {MovTag("xdv5"), C::Mpeg2Video}, {MovTag("xdv6"), C::Mpeg2Video}, {MovTag("xdv7"), C::Mpeg2Video},
    {MovTag("xdv8"), C::Mpeg2Video}, {MovTag("xdv9"), C::Mpeg2Video}, {MovTag("xdva"), C::Mpeg2Video},
    {MovTag("xdvb"), C::Mpeg2Video}, {MovTag("xdvc"), C::Mpeg2Video}, {MovTag("xdvd"), C::Mpeg2Video},
    {MovTag("xdve"), C::Mpeg2Video}, {MovTag("xdvf"), C::Mpeg2Video}, {MovTag("xd5a"), C::Mpeg2Video},
    {MovTag("xd5b"), C::Mpeg2Video}, {MovTag("xd5c"), C::Mpeg2Video}, {MovTag("xd5d"), C::Mpeg2Video},
    {MovTag("xd5e"), C::Mpeg2Video}, {MovTag("xd5f"), C::Mpeg2Video}, {MovTag("xd59"), C::Mpeg2Video},
    {MovTag("xd54"), C::Mpeg2Video}, {MovTag("xd55"), C::Mpeg2Video}, {MovTag("mx5n"), C::Mpeg2Video},
    {MovTag("mx5p"), C::Mpeg2Video}, {MovTag("mx4n"), C::Mpeg2Video}, {MovTag("mx4p"), C::Mpeg2Video},
    {MovTag("mx3n"), C::Mpeg2Video}, {MovTag("mx3p"), C::Mpeg2Video}, {MovTag("AVmp"), C::Mpeg2Video},
    {MovTag("apcn"), C::ProRes}, {MovTag("apch"), C::ProRes}, {MovTag("apcs"), C::ProRes},
    {MovTag("apco"), C::ProRes}, {MovTag("ap4h"), C::ProRes}, {MovTag("ap4x"), C::ProRes},
    {MovTag("dvc "), C::DvVideo}, {MovTag("dvcp"), C::DvVideo}, {MovTag("dvpp"), C::DvVideo},
    {MovTag("dv5n"), C::DvVideo}, {MovTag("dv5p"), C::DvVideo}, {MovTag("dvh2"), C::DvVideo},
    {MovTag("dvh3"), C::DvVideo}, {MovTag("dvh5"), C::DvVideo}, {MovTag("dvh6"), C::DvVideo},
    {MovTag("dvhp"), C::DvVideo}, {MovTag("dvhq"), C::DvVideo}, {MovTag("AVdv"), C::DvVideo},
    {MovTag("AVd1"), C::DvVideo},
    {MovTag("AVdn"), C::Dnxhd}, {MovTag("AVdh"), C::Dnxhd},
    {MovTag("cvid"), C::Cinepak}, {MovTag("rle "), C::QtRle}, {MovTag("smc "), C::Smc},
    {MovTag("rpza"), C::Rpza}, {MovTag("8BPS"), C::Bps8}, {MovTag("SVQ1"), C::Svq1},
    {MovTag("svq1"), C::Svq1}, {MovTag("svqi"), C::Svq1}, {MovTag("SVQ3"), C::Svq3},
    {MovTag("CFHD"), C::Cineform}, {MovTag("icod"), C::Aic},
    {0, C::None},
};

// Four-character codes of the RIFF/BMP kind. ClassifyFormat looks here only after both the exact
// and the case-folded pass over kMovVideoTags gave None. A hit here also marks the track as video.
const MovCodecTag kMovBmpTags[] = {
    {MovTag("H264"), C::H264}, {MovTag("h264"), C::H264}, {MovTag("X264"), C::H264},
    {MovTag("DAVC"), C::H264}, {MovTag("AVC1"), C::H264}, {MovTag("HEVC"), C::Hevc},
    {MovTag("H265"), C::Hevc}, {MovTag("DX50"), C::Mpeg4}, {MovTag("FMP4"), C::Mpeg4},
    {MovTag("MP4V"), C::Mpeg4}, {MovTag("M4S2"), C::Mpeg4}, {MovTag("MP4S"), C::Mpeg4},
    {MovTag("DIV3"), C::Msmpeg4}, {MovTag("MP43"), C::Msmpeg4}, {MovTag("MP42"), C::Msmpeg4},
    {MovTag("MJPG"), C::Mjpeg}, {MovTag("AVRn"), C::Mjpeg}, {MovTag("U263"), C::H263},
    {MovTag("M263"), C::H263}, {MovTag("FLV1"), C::SorensonSpark}, {MovTag("H261"), C::H261},
    {MovTag("M261"), C::H261}, {MovTag("VP80"), C::Vp8}, {MovTag("VP90"), C::Vp9},
    {MovTag("AV01"), C::Av1}, {MovTag("WMV1"), C::Wmv}, {MovTag("WMV2"), C::Wmv},
    {MovTag("WMV3"), C::Wmv}, {MovTag("WVC1"), C::Vc1}, {MovTag("MPG1"), C::Mpeg1Video},
    {MovTag("MPG2"), C::Mpeg2Video}, {MovTag("IYUV"), C::RawVideo}, {MovTag("YV12"), C::RawVideo},
    {MovTag("YUY2"), C::RawVideo}, {MovTag("UYVY"), C::RawVideo}, {MovTag("theo"), C::Theora},
    {0, C::None},
};

// Sound sample-entry tags, tried after both video tables miss. A hit marks the track as audio and
// lets ReadAudioDescription read the entry. The many PCM spellings all collapse to C::Pcm, so
// sample layout is not told apart by the codec id.
const MovCodecTag kMovAudioTags[] = {
    {MovTag("mp4a"), C::Aac}, {MovTag("ac-3"), C::Ac3}, {MovTag("sac3"), C::Ac3},
    {MovTag("ec-3"), C::Eac3}, {MovTag("ac-4"), C::Ac4}, {MovTag("alac"), C::Alac},
    {MovTag("samr"), C::AmrNb}, {MovTag("sawb"), C::AmrWb},
    {MovTag("sowt"), C::Pcm}, {MovTag("twos"), C::Pcm}, {MovTag("lpcm"), C::Pcm},
    {MovTag("in24"), C::Pcm}, {MovTag("in32"), C::Pcm}, {MovTag("fl32"), C::Pcm},
    {MovTag("fl64"), C::Pcm}, {MovTag("raw "), C::Pcm}, {MovTag("NONE"), C::Pcm},
    {MovTag("ipcm"), C::Pcm}, {MovTag("fpcm"), C::Pcm}, {MovTag("dvca"), C::Pcm},
    {MovTag("ulaw"), C::Mulaw}, {MovTag("alaw"), C::Alaw}, {MovTag("ima4"), C::AdpcmImaQt},
    {MovTag(".mp1"), C::Mp1}, {MovTag(".mp2"), C::Mp2}, {MovTag(".mp3"), C::Mp3},
    {MovTag("mp3 "), C::Mp3}, {MovTag("Opus"), C::Opus}, {MovTag("fLaC"), C::Flac},
    {MovTag("dtsc"), C::Dts}, {MovTag("dtsh"), C::Dts}, {MovTag("dtsl"), C::Dts},
    {MovTag("dtse"), C::Dts}, {MovTag("DTS "), C::Dts}, {MovTag("QDMC"), C::Qdmc},
    {MovTag("QDM2"), C::Qdm2}, {MovTag("Qclp"), C::Qcelp}, {MovTag("Qclq"), C::Qcelp},
    {MovTag("sqcp"), C::Qcelp}, {MovTag("spex"), C::Speex}, {MovTag("agsm"), C::Gsm},
    {MovTag("mlpa"), C::TrueHd}, {MovTag("mhm1"), C::MpegH}, {MovTag("mha1"), C::MpegH},
    {0, C::None},
};

// Keyed by 16-bit WAV format numbers rather than four letters. ClassifyFormat comes here only when
// the audio table missed and the top two bytes of the format are the "ms" or "TS" prefix, and it
// passes format & 0xFFFF. Example: a low half of 0x0055 maps to Mp3. Several numbers can share one
// id, as 0x0160 to 0x0163 all give Wma.
const MovCodecTag kMovWavTags[] = {
    {0x0001, C::Pcm}, {0x0002, C::AdpcmMs}, {0x0003, C::Pcm}, {0x0006, C::Alaw},
    {0x0007, C::Mulaw}, {0x0011, C::AdpcmImaWav}, {0x0031, C::Gsm}, {0x0050, C::Mp2},
    {0x0055, C::Mp3}, {0x00FF, C::Aac}, {0x0160, C::Wma}, {0x0161, C::Wma}, {0x0162, C::Wma},
    {0x0163, C::Wma}, {0x1610, C::Aac}, {0x2000, C::Ac3}, {0x2001, C::Dts}, {0x566F, C::Vorbis},
    {0xF1AC, C::Flac},
    {0, C::None},
};

// Text and caption tags. ClassifyFormat consults them only for a track whose media kind is already
// Data and that matched no video or audio table; a hit turns the track into a Subtitle track.
const MovCodecTag kMovSubtitleTags[] = {
    {MovTag("text"), C::MovText}, {MovTag("tx3g"), C::MovText}, {MovTag("c608"), C::Eia608},
    {MovTag("c708"), C::Eia708}, {MovTag("stpp"), C::Ttml}, {MovTag("wvtt"), C::WebVtt},
    {MovTag("mp4s"), C::DvdSubtitle},
    {0, C::None},
};

namespace {

// Upper-cases each of the four bytes on its own and leaves anything outside 'a'..'z' (digits,
// spaces, punctuation, 0xA9) unchanged. Example: "avc1" becomes "AVC1" and "m1v " becomes "M1V ".
uint32_t UpperTag(uint32_t tag) {
    uint32_t out = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint32_t c = (tag >> shift) & 0xFF;
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        out |= c << shift;
    }
    return out;
}

}  // namespace

// Looks a tag up in a zero-terminated table in two passes: an exact match, then a match with
// letter case folded on both sides. The exact pass comes first, so a table that holds two
// spellings (as "SVQ1" and "svq1") returns the entry written for the exact one; in the folded pass
// the earliest entry wins. Example: "AVC3" misses exactly in kMovVideoTags but folds to the same
// value as "avc3" and yields H264. A null table, a tag of 0 or no match gives C::None.
MovCodecId FindMovCodecTag(const MovCodecTag* table, uint32_t tag) {
    if (!table) return C::None;
    for (const MovCodecTag* t = table; t->tag; ++t)
        if (t->tag == tag) return t->id;
    uint32_t upper = UpperTag(tag);
    for (const MovCodecTag* t = table; t->tag; ++t)
        if (UpperTag(t->tag) == upper) return t->id;
    return C::None;
}
