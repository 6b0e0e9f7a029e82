"""Stand-in of the application's face-manager module: YqFaceManager hands
out one shared manager whose get_faces_dict returns the face library's
records (face id -> {"name", "image", "groups": [{"name"}, ...]})."""


class YqFaceManager:
    _instance = None

    def __init__(self):
        self.faces = {}
        self.calls = 0

    @classmethod
    def instance(cls):
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def get_faces_dict(self):
        self.calls += 1
        return self.faces
