// File assets of real files: JPEGs whose EXIF block Debian's exiftool wrote, PNG and GIF
// pictures and MP4 and MOV videos made by the system's ffmpeg, scanned with the real FFmpeg
// program behind the video fallback and the frame grab.
#include "library/assets/file_asset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "imaging/testing/jpeg_file_builder.h"
#include "imaging/video_metadata.h"
#include "library/store/metadata_item.h"
#include "library/tests/file_asset_fixture.h"

namespace {

// Success means std::system saw exit status 0. The command goes through the shell, which is why
// the media names carry no shell characters.
bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// When either tool is missing from PATH, no media is made and every test of the suite is skipped.
bool HaveTools() { return Run("command -v ffmpeg") && Run("command -v exiftool"); }

// Shared prefix: 1.5 seconds of a 320x240 test pattern at 10 frames a second. The tests below
// expect that size and a duration of 1500 ms give or take 150. -nostdin keeps ffmpeg off the
// terminal and -y lets it overwrite.
const char kFfmpeg[] = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 1.5 ";

// The media, made once for all the tests (names without shell characters; tests rename).
class Media {
public:
    // Each step is joined with &&, so ok turns false at the first failing command and the later
    // files are not made.
    Media() {
        std::string d = m_dir.Path() + "/";
        // plain.jpg is the encoder's 64x48 JPEG with no EXIF. The copies below get their tags from
        // exiftool.
        ok = bool(std::ofstream(d + "plain.jpg", std::ios::binary) << jpegtest::EncodedImage(64, 48));
        // camera.jpg gets a capture date with sub-seconds 045, orientation 6 written as a number
        // (the # suffix), a make, a model, a numeric software version and GPS with a western
        // longitude. app.jpg gets only an app software name and a date. narrow.png is 7 pixels
        // wide. The "turned" files are copies with Rotation=90. fragmented.mp4 carries no
        // creation_time, so its id later falls back to the file time.
        ok = ok && Run("cp " + d + "plain.jpg " + d + "camera.jpg") &&
             Run("exiftool -q -overwrite_original -DateTimeOriginal='2015:06:01 10:20:30' -SubSecTimeOriginal=045 "
                 "-Orientation#=6 -Make=Apple -Model='iPhone 8' -Software=12.3 -GPSLatitude=48.8582 "
                 "-GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=W " + d + "camera.jpg") &&
             Run("cp " + d + "plain.jpg " + d + "app.jpg") &&
             Run("exiftool -q -overwrite_original -Software=Kelvo -DateTimeOriginal='2016:01:01 00:00:00' " + d +
                 "app.jpg") &&
             Run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=8x500 -vf scale=7:500 -pix_fmt rgb24 -frames:v 1 " + d + "narrow.png") &&
             Run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " + d + "small.gif") &&
             Run(std::string(kFfmpeg) + "-c:v libx264 -pix_fmt yuv420p -metadata creation_time=2014-07-05T08:11:12Z " +
                 d + "h264.mp4") &&
             Run("cp " + d + "h264.mp4 " + d + "turned.mp4") &&
             Run("exiftool -q -overwrite_original -Rotation=90 " + d + "turned.mp4") &&
             Run(std::string(kFfmpeg) + "-c:v mpeg4 -metadata creation_time=2015-06-01T10:20:30Z " + d + "part2.mov") &&
             Run("cp " + d + "part2.mov " + d + "part2turned.mov") &&
             Run("exiftool -q -overwrite_original -Rotation=90 " + d + "part2turned.mov") &&
             Run(std::string(kFfmpeg) + "-c:v libx264 -pix_fmt yuv420p -movflags frag_keyframe+empty_moov " + d +
                 "fragmented.mp4");
    }
    // Paths point into the suite's folder. ScanCopy copies from here into each test's source
    // folder.
    std::string Path(const std::string& name) const { return m_dir.Join(name); }
    bool ok = false;

private:
    // The folder lives as long as the Media object, which lives from suite set-up to suite
    // tear-down.
    KelvoTempDir m_dir;
};

class FileAssetFilesTest : public FileAssetFixture {
protected:
    // The media is made once for the suite. s_media stays null when the tools are missing, and
    // each SetUp then skips.
    static void SetUpTestSuite() {
        if (HaveTools()) s_media = new Media();
    }
    static void TearDownTestSuite() {
        delete s_media;
        s_media = nullptr;
    }
    // The skip comes before the fixture's SetUp, so a skipped test builds no environment. A failed
    // media build fails each test here, not silently later.
    void SetUp() override {
        if (!s_media) GTEST_SKIP() << "ffmpeg or exiftool is not installed";
        ASSERT_TRUE(s_media->ok) << "the test media could not be made";
        FileAssetFixture::SetUp();
        // The video fallback and the frame grab reach the real program through this bare name.
        m_env->SetFfmpegPath(QZString(u"ffmpeg"));
    }

    // A copy of a media file in the source's folder under the given name, scanned.
    QZRefPtr<FileAsset> ScanCopy(const std::string& media, const std::string& name, uint32_t format, bool* ok) {
        // The whole media file is read into memory, and Scan writes it under the new name with the
        // fixture's last-write time.
        std::ifstream in(s_media->Path(media), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Empty bytes mean the media file was missing or unreadable. The media name goes into the
        // message.
        EXPECT_FALSE(bytes.empty()) << media;
        return Scan(name, bytes, format, ok);
    }

    // Whether our own atom reader takes the file (the fallback is only tried when it does not).
    static bool AtomsRead(const std::string& path) {
        // This is false when the file can't be stat'd or opened. Otherwise the answer comes from
        // ExtractMovMetadata over the file's full size.
        struct stat st {};
        QZRefPtr<QZFileStream> stream(new QZFileStream());
        if (stat(path.c_str(), &st) != 0 || !stream->Open(path.c_str())) return false;
        QZRefPtr<QZVideoMetadata> meta(new QZVideoMetadata());
        // The scan tries the ffmpeg fallback only when this reader fails, so the answer tells
        // which path a row's scan took.
        return meta->ExtractMovMetadata(stream, st.st_size);
    }

    static Media* s_media;
};

Media* FileAssetFilesTest::s_media = nullptr;

// The parts are taken as UTC: seconds since 1970 of the wall-clock date with no time zone applied.
int64_t UnixSeconds(int y, int mo, int d, int h, int mi, int s) {
    QZDateTime t = QZDateTime::FromParts(y, mo, d, h, mi, s, QZDateTime::kUnspecified);
    return (int64_t(t.GetTicks()) - QZDateTime::kUnixEpochTicks) / QZDateTime::kTicksPerSecond;
}

// Photos whose tags were written by exiftool and ffmpeg, checked for dates, id fields,
// orientation, origin flags, GPS, sizes and the metadata items kept in the hdr store.
TEST_F(FileAssetFilesTest, PhotosWrittenByOtherPrograms) {
    bool ok = false;
    QZRefPtr<FileAsset> camera = ScanCopy("camera.jpg", "IMG_0001.JPG", kAssetFormatJpeg, &ok);
    ASSERT_TRUE(ok);
    // SubSecTimeOriginal 045 becomes 45 ms in the capture date, and the id keeps the seconds and
    // milliseconds in separate fields.
    EXPECT_EQ(camera->GetCaptureDate().GetTicks(),
              QZDateTime::FromParts(2015, 6, 1, 10, 20, 30, 45, QZDateTime::kUnspecified).GetTicks());
    EXPECT_EQ(camera->GetId().GetTime(), UnixSeconds(2015, 6, 1, 10, 20, 30));
    EXPECT_EQ(camera->GetId().GetMilliseconds(), 45u);
    EXPECT_EQ(camera->GetOrientation(), 6);
    EXPECT_EQ(camera->GetState(), kAssetStateIphoneCapture);
    // The expected values scale degrees so that 90 maps to 2147483647 for latitude and 180 for
    // longitude, within 2 units. The western reference makes the longitude negative.
    EXPECT_NEAR(camera->GetLatitude(), 48.8582 * 2147483647.0 / 90, 2);
    EXPECT_NEAR(camera->GetLongitude(), -2.2945 * 2147483647.0 / 180, 2);
    EXPECT_EQ(camera->GetWidth(), 64);
    // exiftool added an EXIF segment to the encoder's JFIF one: the image data is smaller.
    ASSERT_TRUE(camera->GetId().HasSecondSize());
    EXPECT_LT(camera->GetId().GetSecondSize(), camera->GetId().GetFileSize());
    // The stored item is the JPEG kind and keeps the EXIF tree, so the model text can be read back
    // from it.
    QZRefPtr<MetadataItem> item = m_hdr->ReadItem(camera->GetHdrRecordId(), kAssetFormatJpeg);
    ASSERT_TRUE(item && item->GetKind() == kMetadataKindJpeg);
    QZExifTree* tree = static_cast<JpegMetadataItem*>(item.Get())->GetTree();
    ASSERT_TRUE(tree);
    QZExifEntry entry;
    QZStringA model;
    ASSERT_TRUE(tree->FindTag(kQZExifTagModel, &entry) && entry.GetText(&model));
    EXPECT_STREQ(model.GetText(), "iPhone 8");

    // An app software name with no make or model gives both FromApp and NoCamera.
    QZRefPtr<FileAsset> app = ScanCopy("app.jpg", "sent.jpg", kAssetFormatJpeg, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(app->GetState(), kAssetStateFromApp | kAssetStateNoCamera);

    // A JPEG with no EXIF gets all three "no" flags, and its id time is the fixture's last-write
    // time.
    QZRefPtr<FileAsset> plain = ScanCopy("plain.jpg", "plain.jpg", kAssetFormatJpeg, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(plain->GetState(), kAssetStateNoExifDate | kAssetStateNoExif | kAssetStateNoCamera);
    EXPECT_EQ(plain->GetId().GetTime(), kFixtureMtime);

    // A side of 7 is below the size the scan accepts as a picture, so the PNG is flagged TooSmall.
    // It still scans, and its size is kept.
    QZRefPtr<FileAsset> png = ScanCopy("narrow.png", "narrow.png", kAssetFormatPng, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(png->GetWidth(), 7);
    EXPECT_EQ(png->GetHeight(), 500);
    EXPECT_EQ(png->GetState(), kAssetStateTooSmall);
    QZRefPtr<FileAsset> gif = ScanCopy("small.gif", "small.gif", kAssetFormatGif, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(gif->GetWidth(), 64);
    EXPECT_EQ(gif->GetState(), 0u);
    item = m_hdr->ReadItem(gif->GetHdrRecordId(), kAssetFormatGif);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetKind(), kMetadataKindGif);
}

// Each row's atoms column is checked against AtomsRead first. Rows marked false therefore prove
// the values came from the ffmpeg fallback.
TEST_F(FileAssetFilesTest, VideosFromTheirAtomsAndFromFfmpeg) {
    struct Row {
        const char* media;
        bool atoms;         // our own reader takes it
        int64_t idTime;     // UTC seconds
        int32_t orientation;
    };
    // Rotation=90 shows up as orientation 6 from both readers. The fragmented file has no creation
    // time, so its id time is the fixture's last-write time.
    const Row rows[] = {
        {"h264.mp4", true, UnixSeconds(2014, 7, 5, 8, 11, 12), 1},
        {"turned.mp4", true, UnixSeconds(2014, 7, 5, 8, 11, 12), 6},
        {"part2.mov", false, UnixSeconds(2015, 6, 1, 10, 20, 30), 1},
        {"part2turned.mov", false, UnixSeconds(2015, 6, 1, 10, 20, 30), 6},
        {"fragmented.mp4", false, kFixtureMtime, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.media);
        EXPECT_EQ(AtomsRead(s_media->Path(row.media)), row.atoms);
        bool ok = false;
        QZRefPtr<FileAsset> v = ScanCopy(row.media, row.media, kAssetFormatVideo, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(v->GetMediaType(), kAssetMediaVideo);
        EXPECT_EQ(v->GetWidth(), 320);
        EXPECT_EQ(v->GetHeight(), 240);
        EXPECT_NEAR(v->GetDuration(), 1500, 150);
        EXPECT_EQ(v->GetOrientation(), row.orientation);
        // The id time is the UTC creation_time ffmpeg wrote, read as it stands.
        EXPECT_EQ(v->GetId().GetTime(), row.idTime);
        EXPECT_TRUE(v->GetId().HasFileSize());
        EXPECT_FALSE(v->GetId().HasSecondSize());
        EXPECT_NE(v->GetUtcOffset(), 0);
        QZRefPtr<MetadataItem> item = m_hdr->ReadItem(v->GetHdrRecordId(), kAssetFormatVideo);
        ASSERT_TRUE(item && item->GetKind() == kMetadataKindVideo);
        // The item's path is the copy in the source folder, not the suite's media file.
        EXPECT_STREQ(item->GetPath().GetText(), m_dir.Join(row.media).c_str());
        // rfind at position 0 tests for a prefix: the encoder tag ffmpeg writes starts with "Lav".
        EXPECT_EQ(std::string(static_cast<VideoMetadataItem*>(item.Get())->encoder.GetText()).rfind("Lav", 0), 0u);

        // The first frame as stored, at half size (the decoder's reduced scale reaches 160 x 120);
        // the orientation says how to turn it.
        int32_t orientation = 0;
        // The frame comes back unturned even for rotated files. The orientation is handed out
        // separately for the caller to apply.
        QZRefPtr<QZPicture> frame = v->GrabVideoPreview(&orientation, 160, 120, nullptr, nullptr);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Width(), 160);
        EXPECT_EQ(frame->Height(), 120);
        EXPECT_EQ(orientation, row.orientation);
    }
}

// Names that look like ffmpeg options, quotes, a colon prefix or shell substitution. A name ending
// in .mov copies part2.mov and any other copies fragmented.mp4. Both fail the atom reader, so
// every name reaches the ffmpeg command line.
TEST_F(FileAssetFilesTest, NamesThatLookLikeOptionsOrQuotes) {
    for (const char* name : {"-x \"a\".mp4", "-i", "a:b.mov", "$(touch never).mp4"}) {
        SCOPED_TRACE(name);
        bool ok = false;
        QZRefPtr<FileAsset> v = ScanCopy(std::string(name).find(".mov") != std::string::npos ? "part2.mov" : "fragmented.mp4",
                                         name, kAssetFormatVideo, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(v->GetWidth(), 320);
        // A box of 0 by 0 and a null orientation still give a frame.
        EXPECT_TRUE(v->GrabVideoPreview(nullptr, 0, 0, nullptr, nullptr));
    }
    // No "never" file may appear in the working folder or the source folder, which shows no shell
    // ran the $( ) in a name.
    struct stat st {};
    EXPECT_NE(stat("never", &st), 0);
    EXPECT_NE(stat(m_dir.Join("never").c_str(), &st), 0);
}

// Only ffmpeg is taken away here. The scan works for a file the atom reader handles but fails for
// one that needs the fallback.
TEST_F(FileAssetFilesTest, WithoutFfmpegVideosStillComeFromTheirAtoms) {
    m_env->SetFfmpegPath(QZString(u"/nonexistent/ffmpeg"));
    bool ok = false;
    QZRefPtr<FileAsset> atoms = ScanCopy("h264.mp4", "h264.mp4", kAssetFormatVideo, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(atoms->GetWidth(), 320);
    // The frame grab needs the program even when the atoms gave the metadata.
    EXPECT_FALSE(atoms->GrabVideoPreview(nullptr, 0, 0, nullptr, nullptr));
    // The returned asset is not needed. Only the scan's answer matters.
    ScanCopy("part2.mov", "part2.mov", kAssetFormatVideo, &ok);
    EXPECT_FALSE(ok);
}

}  // namespace
