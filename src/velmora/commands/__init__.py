"""Commands of the velmora command line, one module each (see velmora.cli)."""
