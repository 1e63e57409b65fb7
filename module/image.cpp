// The shared library's own translation unit: everything it exports comes from
// the subsystem libraries linked into it (see kovdorv.map).
