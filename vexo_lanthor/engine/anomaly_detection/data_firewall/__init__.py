"""The data firewall: configured anomaly tests, their interpreters and recommendations over one table.

`ConfigParser` and the guardians are imported from their own modules (``config_parser``,
``data_guardian``).
"""

from vexo_lanthor.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall

__all__ = ["DataFirewall"]
