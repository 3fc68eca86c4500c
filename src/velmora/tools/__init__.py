"""Tools for agent loops."""
