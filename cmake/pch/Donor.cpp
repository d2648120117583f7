// The source of the targets that build the shared precompiled headers (cmake/Talvex.cmake); it has no
// code of its own.
