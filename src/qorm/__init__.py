"""qorm: a toolbox for NLP and statistical machine translation."""

import logging as _logging

#: The package's own logger; scoped logging configurations that hold no
#: loggers of their own reconfigure this one.
logger = _logging.getLogger(__name__)

__version__ = "0.1.0"
