"""The column kinds moved to `velora.metadata.kinds`, below the factories that consult them;
their names are found here, with a DeprecationWarning, for one release more."""

from velora.deprecation import moved_names

__getattr__ = moved_names(
    __name__,
    dict.fromkeys(["ColumnKind", "KINDS", "of_meta", "meta_of_dtype"], "velora.metadata.kinds"),
)
