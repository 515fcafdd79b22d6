"""qorm.backends package."""
