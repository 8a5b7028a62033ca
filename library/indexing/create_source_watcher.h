// Each source kind's scanner, chosen by the source's kind. The scanners make assets and the
// sources sit below the assets, so the choice is made here, above both, rather than by the source.
#pragma once

class PhotoSource;
class SourceWatcher;

// A new scanner of the source (the caller takes it): a folder scan for a File source, the store
// watcher for an MDB or Local source, the list request for a Network source. Null for any other
// kind (a peer's list has no scanner), for a null source, or when memory ran out.
SourceWatcher* CreateSourceWatcher(PhotoSource* source);
