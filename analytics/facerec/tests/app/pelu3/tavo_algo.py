"""Stand-in of the application's pelu3.tavo_algo: imported by the
recognizers, never used by them."""
