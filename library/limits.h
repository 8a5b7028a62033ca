// Caps on what the photo library reads from its own files and from photo files: every count,
// length and size read from outside is checked against these before it is used to allocate.
#pragma once
