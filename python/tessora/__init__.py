"""tessora: radio and communications signal processing on numpy arrays."""
