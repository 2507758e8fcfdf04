"""The process-wide interrupt state shared by tessora's blocking calls."""
