"""qorm.common package."""
