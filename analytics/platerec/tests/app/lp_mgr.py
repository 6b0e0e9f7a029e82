"""Stand-in of the application's lp_mgr module: YqLpManager hands out one
shared plate manager, which the recognizer only keeps."""


class YqLpManager:
    _instance = None

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance
