"""qorm.smt package."""
