/*
 * Reads and writes the config file as one encoded dictionary keyed by number, with the format word
 * under key 1 and the link server's part under key 2. A read decodes the data file, checks the
 * format and can report an MD5 of the raw block. A write encodes the dictionary uncompressed,
 * makes the folder private and hands the block to the data-file writer. Every byte buffer that
 * held the file's contents is wiped before it is freed. SaveLinkConfig reads the existing file
 * first so that its other keys are written back.
 */
#include "server/server_config.h"

#include <cstring>

#include "foundation/byte_buffer.h"
#include "foundation/data_file.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/value_block.h"
#include "server/link/link_server.h"
#include "server/secret_buffer.h"

namespace {
enum : uint32_t { kConfigFormat = 1, kConfigLink = 2 };
constexpr int32_t kConfigFormatVersion = 1;
// The value block is stored: its digest must not depend on a compressor's output.
constexpr int32_t kConfigBlockSetting = 0;

// The folder exists and nobody but its owner may enter it.
bool PrepareFolder(const QZString& path) {
    QZString folder = QZGetParentPath(path);
    // A path with no parent folder needs no folder prepared.
    if (folder.IsEmpty()) return true;
    return QZCreateDirectories(folder) && QZMakeFolderPrivate(folder);
}

// Wipes a buffer that held the keys before it is freed.
void WipeBuffer(QZByteBuffer* buffer) {
    WipeBytes(buffer->GetData(), size_t(buffer->GetCapacity()));
    buffer->Free();
}
}  // namespace

QZRefPtr<QZDictionary> ReadServerConfig(const QZString& path, uint8_t* digest, bool* present) {
    // Zeroed first, so every failure path below leaves it zero.
    if (digest) std::memset(digest, 0, kServerConfigDigestSize);
    QZByteBuffer block;
    int32_t read = QZReadDataFile(path, &block);
    // A folder under the file's name is there, and unusable: not a missing file to write anew.
    if (present) *present = read != kQZDataFileMissing || QZDirectoryExists(path);
    if (read != 0) {
        WipeBuffer(&block);
        return nullptr;
    }
    QZRefPtr<QZDictionary> dict = QZDecodeValueBlob(block);
    // The digest covers the raw block and is taken before the wipe, and only when the block
    // decoded.
    if (dict && digest) QZMd5::Compute(block.GetData(), size_t(block.GetSize()), digest);
    WipeBuffer(&block);
    QZValue* format = dict ? dict->Lookup(kConfigFormat) : nullptr;
    // The format must be an int32 equal to 1; otherwise the digest set above is cleared again.
    if (!format || format->GetType() != QZType::kInt32 || QZValue::GetInt32(format) != kConfigFormatVersion) {
        if (digest) std::memset(digest, 0, kServerConfigDigestSize);
        return nullptr;
    }
    return dict;
}

bool EncodeServerConfig(const QZDictionary* dict, QZByteBuffer* block) {
    return dict && QZEncodeValueBlob(block, dict, kConfigBlockSetting);
}

bool WriteServerConfigBlock(const QZString& path, QZByteBuffer* block) {
    bool written = PrepareFolder(path) && QZWriteDataFile(path, block->GetData(), block->GetSize());
    // Wiped whether or not the write succeeded; a folder failure skips the write altogether.
    WipeBuffer(block);
    return written;
}

bool WriteServerConfig(const QZString& path, const QZDictionary* dict) {
    QZByteBuffer block;
    if (!EncodeServerConfig(dict, &block)) return false;
    return WriteServerConfigBlock(path, &block);
}

bool LoadLinkConfig(const QZString& path, LinkServer* server) {
    QZRefPtr<QZDictionary> dict = ReadServerConfig(path);
    QZValue* part = dict ? dict->Lookup(kConfigLink) : nullptr;
    if (!server || !part || part->GetType() != QZType::kDictionary) return false;
    return server->Load(static_cast<QZDictionary*>(part));
}

bool SaveLinkConfig(const QZString& path, LinkServer* server) {
    if (!server) return false;
    QZRefPtr<QZDictionary> link = server->Save();
    if (!link) return false;
    QZRefPtr<QZDictionary> dict = ReadServerConfig(path);
    // A missing, unreadable or wrong-format file is replaced by a new dictionary that holds only
    // the format word, so no other keys of such a file are kept.
    if (!dict) {
        dict = new QZDictionary();
        if (!dict->SetValue(kConfigFormat, QZValue::NewInt32(kConfigFormatVersion))) return false;
    }
    return dict->SetValue(kConfigLink, link.Get()) && WriteServerConfig(path, dict.Get());
}
