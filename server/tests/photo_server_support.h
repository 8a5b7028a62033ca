// A photo server for the photo service's tests: a data folder and a photo folder of the test's
// own, loopback ports of the system's choosing, nothing announced, and one File source whose
// first indexing the test waits for by pumping the main loop (the library's updates run there).
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "foundation/task_queue.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "imaging/testing/jpeg_file_builder.h"
#include "library/sources/source.h"
#include "library/tests/test_environment.h"
#include "server/photo_server.h"

class TestPhotoServer {
public:
    // videoPort: the video server's (0: the system picks one).
    explicit TestPhotoServer(uint16_t videoPort = 0) {
        ::mkdir(PhotoFolder().c_str(), 0755);
        m_env = MakeTestEnvironment(m_dir.Join("data"));
        if (m_env) m_env->SetFfmpegPath(QZString(u"ffmpeg"));
        PhotoServerSettings settings;
        settings.linkPort = 0;
        settings.videoPort = videoPort;
        settings.listenDelayMs = 0;
        settings.announce = false;
        if (m_env) m_server = PhotoServer::Create(m_env.Get(), settings);
    }
    ~TestPhotoServer() {
        if (m_server) m_server->Shutdown();
        QZTaskQueue::RunPending();
    }
    TestPhotoServer(const TestPhotoServer&) = delete;
    TestPhotoServer& operator=(const TestPhotoServer&) = delete;

    PhotoServer* Get() const { return m_server.Get(); }
    std::string PhotoFolder() const { return m_dir.Join("photos"); }

    // A JPEG of that size in the photo folder, with a last-write time of its own; its path.
    std::string PutJpeg(const std::string& name, int32_t width, int32_t height, int32_t seed) {
        return PutFile(name, jpegtest::EncodedImage(width, height), seed);
    }
    std::string PutFile(const std::string& name, const std::string& bytes, int32_t seed) {
        std::string path = m_dir.WriteFile("photos/" + name, bytes);
        struct timeval times[2] = {{1600000000 + seed * 3600, 0}, {1600000000 + seed * 3600, 0}};
        utimes(path.c_str(), times);
        return path;
    }

    // Adds the photo folder as a source, as the user interface does, and pumps until the
    // library lists count assets. False when it never does.
    bool AddFolderAndWait(int32_t count) {
        QZRefPtr<SourceList> sources = m_server->GetSourceList();
        m_server->BeginChange(true);
        sources->Add(new FileSource(sources.Get(), QZUuid::NewRandomVersion4(), TestWide(PhotoFolder())));
        m_server->GetLibrary()->RebuildHandlers();
        m_server->EndChange(true);
        return TickUntil([&] { return ListedCount() == count; });
    }
    // Runs the posted calls (the library's updates) until the condition holds; false after the
    // limit.
    template <class Pred>
    static bool TickUntil(Pred pred, int32_t limitMs = 30000) {
        return WaitFor([&] {
            QZTaskQueue::RunPending();
            return pred();
        }, std::chrono::milliseconds(limitMs));
    }
    std::string ListedNames() {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        std::string names;
        for (int32_t i = 0; merged && i < merged->Count(); ++i) names += std::string((*merged)[i]->GetPath().GetText()) + " ";
        return names;
    }
    int32_t ListedCount() {
        QZRefPtr<PhotoLibrary> library = m_server->GetLibrary();
        PhotoLibraryIndexLock hold(library.Get());
        const QZArray<Asset*>* merged = library->GetMergedAssets();
        return merged ? merged->Count() : -1;
    }

private:
    KelvoTempDir m_dir;
    QZRefPtr<AppEnvironment> m_env;
    QZRefPtr<PhotoServer> m_server;
};
