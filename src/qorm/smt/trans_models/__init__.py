"""qorm.smt.trans_models package."""
