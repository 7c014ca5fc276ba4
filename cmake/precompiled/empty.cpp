// The precompiled-header target compiles nothing of its own.
