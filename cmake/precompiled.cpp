// The one source of the targets that compile the shared precompiled headers
// (kestrom_precompiled_headers in KestromLibrary.cmake); it holds nothing of its own.
