"""qorm.commands package."""
